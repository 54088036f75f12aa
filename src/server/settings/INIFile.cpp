/*
 * Reads one section of the settings file into key and value pairs, checks the sections that
 * describe SQL and mail servers, and writes single settings back. Each public load goes through
 * LoadIni, which replaces what the object held, splits the section text into entries and
 * unscrambles password values; the SQL and mail loads then check the result through GetSetting. A
 * failed check raises PelloraError but leaves the loaded entries in place. StoreSetting works
 * apart from any INIFile object, so one that is already loaded keeps its old values until it loads
 * again.
 */
#include "server/settings/INIFile.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "common/ProfileFile.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "server/settings/SettingsFileCache.h"

#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr const char* kCheckSettings = "Please check configuration settings for Pellora.";

std::string IniSource(const char* procedure) { return ServerSource("INIFile", procedure); }

[[noreturn]] void Fail(std::int32_t number, const char* procedure, const std::string& description) {
    throw PelloraError(number, IniSource(procedure), description);
}

std::string InSection(const std::string& section) { return "Section " + section + ". " + kCheckSettings; }

}  // namespace

// Reading and writing both ask this list, so a value is unscrambled on load exactly when
// StoreSetting would scramble it. Adding a key here also changes how values already in files are
// read: a plain one would go through DecryptString. Case counts.
bool IsPasswordKey(std::string_view key) {
    return key == "SqlPassword" || key == "Password" || key == "SchedulerPassword" || key == "ApiKey" ||
           key == "OAuthClientSecret" || key == "OAuthRefreshToken";
}

INIFile::INIFile(InstallFolder home) : home_(std::move(home)) {}

// Loaded at the first password entry and kept for the object's life, also across later loads. A
// section without password keys therefore loads even when the scrambler key can't be had.
const std::string& INIFile::Key() {
    if (!key_) {
        try {
            key_ = LoadCachedScramblerKey(home_);
        } catch (const std::runtime_error& e) {
            throw PelloraError(500112, "Pellora.EXE, Utilities, DecryptString", e.what());
        }
    }
    return *key_;
}

void INIFile::LoadIni(const std::string& section) {
    // Cleared before anything can fail, so a failed load never leaves the previous section's
    // settings to be read.
    sectionText_.clear();
    settings_.clear();
    const fs::path path = LocateSettingsFile(home_, kSettingsFileName);
    const std::optional<struct stat> status = CheckedFileStatus(path);
    if (!status || !S_ISREG(status->st_mode))
        Fail(50001, "LoadIni", std::string("INI file does not exist. ") + kCheckSettings);
    try {
        sectionText_ = ReadSettingsSection(path, section);
    } catch (const SettingsFileError& e) {
        Fail(50013, "LoadIni", std::string(e.what()) + " " + kCheckSettings);
    }
    // Without this return the loop would run once on an empty entry and raise 50002. An absent
    // setting and an empty section look alike to callers: the SQL check then fails with 50004, the
    // mail check with 50010, and the admin section simply answers every key with empty text.
    if (sectionText_.empty()) return;

    std::size_t start = 0;
    // Entries are separated by NUL characters, with none after the last. For "A=1\0B=2" (7
    // characters) the entries span 0 to 3 and 4 to 7; start then becomes 8 and the loop ends. A
    // trailing NUL would yield one more, empty entry and raise 50002.
    while (start <= sectionText_.size()) {
        const std::size_t end = std::min(sectionText_.find('\0', start), sectionText_.size());
        const std::string entry = sectionText_.substr(start, end - start);
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            Fail(50002, "LoadIni",
                 "Could not load a parameter from string " + entry +
                     ". Parameters are expected to be in the form Name=Value. " + InSection(section));
        // Split at the first "=", so a value may itself contain that character.
        ConfigSetting setting{entry.substr(0, eq), entry.substr(eq + 1)};
        // Only the copy in settings_ is unscrambled; sectionText_ keeps the value as it was read.
        if (IsPasswordKey(setting.Key)) setting.Value = DecryptString(setting.Value, Key());
        settings_.push_back(std::move(setting));
        start = end + 1;
    }
}

std::string INIFile::GetSetting(std::string_view key) const {
    for (const ConfigSetting& setting : settings_)
        if (setting.Key == key) return setting.Value;
    return {};
}

void INIFile::LoadSQLIni(const std::string& sqlServer) {
    const std::string section = "SQL:" + sqlServer;
    LoadIni(section);
    ValidateSqlSection(section);
}

void INIFile::ValidateSqlSection(const std::string& section) const {
    const std::string timeout = GetSetting("Timeout");
    if (!timeout.empty() && !IsNumeric(timeout))
        Fail(50003, "LoadSQLIni", std::string("Timeout setting needs to be a numeric value. ") + kCheckSettings);
    // Timeout may be left out, but this one may not.
    if (GetSetting("PrimaryMailServer").empty())
        Fail(50004, "LoadSQLIni", "Parameter PrimaryMailServer is required. " + InSection(section));
    const std::string connectionType = GetSetting("ConnectionType");
    if (connectionType != "Sql" && connectionType != "Trusted")
        Fail(50005, "LoadSQLIni",
             "Parameter ConnectionType is required. Possible values are Trusted or SQL. " + InSection(section));
    if (connectionType == "Sql" && GetSetting("SqlUsername").empty())
        Fail(50006, "LoadSQLIni", "Username cannot be blank when using SQL connection type. " + InSection(section));
}

void INIFile::LoadMailIni(const std::string& mailServer) {
    const std::string section = "MAIL:" + mailServer;
    LoadIni(section);
    ValidateMailSection(section);
}

void INIFile::ValidateMailSection(const std::string& section) const {
    const std::string sendMethod = GetSetting("SendMethod");
    if (sendMethod == "1") {
        if (GetSetting("LocalMailPickupFolder").empty())
            Fail(50007, "LoadMailIni",
                 "When using a local mail server (SendMethod = 1), you must specify a local pickup folder in the "
                 "LocalMailPickupFolder parameter. Section " + section +
                     " Possible values cdoSendUsingPickup (1) or cdoSendUsingPort (2). Please check configuration "
                     "settings of Pellora.");
    } else if (sendMethod == "2") {
        if (!IsNumeric(GetSetting("RemoteServerPort")))
            Fail(50008, "LoadMailIni",
                 "When using a remote mail server (SendMethod = 2), you must specify a remote port number in the "
                 "RemoteServerPort parameter. " + InSection(section));
        if (GetSetting("RemoteServerName").empty())
            Fail(50009, "LoadMailIni",
                 "When using a remote mail server (SendMethod = 2), you must specify a remote server name in the "
                 "RemoteServerName parameter. " + InSection(section));
    } else {
        Fail(50010, "LoadMailIni",
             "Parameter SendMethod is required. Possible value is 1 when using a local mail server or 2 when using "
             "a remote mail server. " + InSection(section));
    }
    // From here on the checks apply to both send methods.
    if (!IsNumeric(GetSetting("ConnectionTimeout")))
        Fail(50011, "LoadMailIni", "Parameter ConnectionTimeout is not a number. " + InSection(section));
    const std::string authentication = GetSetting("AuthenticationMethod");
    if (authentication == "1" || authentication == "2" || authentication == "3") {
        if (GetSetting("Username").empty())
            Fail(50012, "LoadMailIni",
                 "A username must be provided when using an SMTP server that requires authentication. " +
                     InSection(section));
    } else if (authentication != "0") {
        Fail(50012, "LoadMailIni",
             "Unknown authentication method. Possible values are 0 for Anonymous, 1 for Basic, and 2 for NTLM. " +
                 InSection(section));
    }
}

void StoreSetting(const InstallFolder& home, const std::string& section, std::string_view key,
                  const std::string& value) {
    const fs::path path = home.Locate(kSettingsFileName);
    // This request's later reads must see the file as written, whether or not the write went through.
    struct Forget {
        // A destructor, so it runs on the normal return and on every throw below.
        ~Forget() { ForgetSettingsChecks(); }
    } forget;
    try {
        std::string stored = value;
        if (IsPasswordKey(key)) stored = EncryptString(value, LoadScramblerKey(home));
        ProfileFile file = ProfileFile::Load(path);
        // False leaves the file untouched, since Save comes after.
        if (!file.SetEntry(section, key, stored))
            Fail(50013, "StoreSetting", "Section " + section + " is no longer in " + path.string() + ".");
        file.Save(path);
    } catch (const PelloraError&) {
        // Must stand before the general handler, so that the missing-section error keeps its own
        // text instead of being wrapped as a write failure.
        throw;
    } catch (const std::exception& e) {
        Fail(50013, "StoreSetting", "Could not write " + std::string(key) + " into " + path.string() + ": " + e.what());
    }
}

// No check follows: callers judge the admin values themselves.
void INIFile::LoadAdminIni() { LoadIni(kAdminSection); }

}  // namespace pellora
