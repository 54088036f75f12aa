/*
 * Checks an installation folder and returns the problems found as a list of errors and warnings.
 * CheckInstallation looks at file modes, the key and the definition files first, then reads the
 * settings twice: section by section through the server's INIFile reader, and as an Ini model for
 * the checks on values and between sections. The checks add to one shared Findings object, so a
 * problem in one does not keep the next from running. Only a settings file that is missing or
 * cannot be loaded ends the run early, with what was found so far.
 */
#include "config/cli/ConfigCheck.h"

#include "common/Error.h"
#include "common/ProfileFile.h"
#include "common/ScramblerKey.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "config/model/Model.h"
#include "server/outbox/OutboxPoller.h"
#include "server/settings/Definitions.h"
#include "server/settings/INIFile.h"

#include <pugixml.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace fs = std::filesystem;

namespace pellora::config {
namespace {

using Severity = Finding::Severity;

// Keeps findings in the order they were made. Take() moves the list out, so it is the last call on
// the object.
class Findings {
public:
    void Error(std::string where, std::string problem) {
        list_.push_back({Severity::Error, std::move(where), std::move(problem)});
    }
    void Warning(std::string where, std::string problem) {
        list_.push_back({Severity::Warning, std::move(where), std::move(problem)});
    }
    std::vector<Finding> Take() { return std::move(list_); }

private:
    std::vector<Finding> list_;
};

std::string ErrorText(const PelloraError& e) {
    std::string text = "error " + std::to_string(e.Number()) + ": " + e.Description();
    // Details are optional; the blank is added only when there are some.
    if (!e.Details().empty()) text += " " + e.Details();
    return text;
}

// A file that holds secrets (or the key to them) is the owner's alone.
void CheckPrivateMode(Findings& findings, const fs::path& path, const std::string& what) {
    struct stat info {};
    // lstat() does not follow a symbolic link: the mode judged is that of the link itself.
    if (::lstat(path.c_str(), &info) != 0) {
        findings.Error(path.string(), what + " does not exist");
        return;
    }
    // 077 covers the group and all others: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // reported.
    if ((info.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    findings.Error(path.string(), what + " may be read or changed by others (mode " + std::string(mode) +
                                      "; chmod 600)");
}

// Each section as the server reads it when a request names it.
void CheckServerReader(Findings& findings, const InstallFolder& home, const ProfileFile& file) {
    // Names are compared without regard to case, so "SQL:Main" and "sql:main" are loaded and
    // reported once.
    std::vector<std::string> seen;
    for (const std::string& name : file.SectionNames()) {
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return EqualsIgnoreCase(s, name); }))
            continue;
        seen.push_back(name);
        const auto colon = name.find(':');
        // Exactly one colon is asked for: both "Main" and "SQL:a:b" are errors, and neither
        // reaches a loader.
        if (colon == std::string::npos || name.find(':', colon + 1) != std::string::npos) {
            findings.Error(name, "the section name is not of the form SQL:name, MAIL:name or ADMIN:Pellora");
            continue;
        }
        // Only the prefix is put in upper case; the rest goes to the loader as written in the
        // file.
        const std::string prefix = UpperText(name.substr(0, colon));
        const std::string rest = name.substr(colon + 1);
        try {
            // A new reader for each section, so nothing loaded for one can hide a setting lacking
            // in the next. The values are not used: what counts is whether loading throws.
            INIFile reader(home);
            if (prefix == "SQL")
                reader.LoadSQLIni(rest);
            else if (prefix == "MAIL")
                reader.LoadMailIni(rest);
            else if (EqualsIgnoreCase(name, kAdminSection))
                reader.LoadAdminIni();
            else
                findings.Warning(name, "no part of Pellora reads a section of this name");
        } catch (const PelloraError& e) {
            // Caught ahead of std::exception so that the finding shows the error's number and
            // details.
            findings.Error(name, ErrorText(e));
        } catch (const std::exception& e) {
            findings.Error(name, e.what());
        }
    }
}

// Queue sections get a prefix for the report; the names of other sections are shown as they stand.
std::string TitleOf(const Section& section) {
    return section.Type() == SectionType::Queue ? "QUEUE:" + section.SectionName() : section.SectionName();
}

void CheckValidators(Findings& findings, Ini& model) {
    // Must run before the loop, which reads the ValidationError texts of the sections. Each line
    // of such a text becomes a finding of its own.
    model.Validate();
    for (const auto& section : model) {
        if (section->ValidationError.empty()) continue;
        for (std::string line : SplitText(section->ValidationError, "\r\n")) {
            if (line.empty()) continue;
            // Drops the list mark, so "- Port is missing" is reported as "Port is missing".
            if (line.rfind("- ", 0) == 0) line.erase(0, 2);
            findings.Error(TitleOf(*section), line);
        }
    }
}

void CheckMailServerNames(Findings& findings, const Ini& model) {
    for (const auto& section : model) {
        if (section->Type() != SectionType::Sql) continue;
        for (const char* key : {"PrimaryMailServer", "SecondaryMailServer"}) {
            // The setting holds the bare name while the section carries the prefix: "Main" matches
            // [MAIL:Main], in any case of letters. An empty setting names no server and is no
            // error.
            const std::string server = section->GetValue(key);
            if (server.empty()) continue;
            const bool found = std::any_of(model.begin(), model.end(), [&](const auto& s) {
                return s->Type() == SectionType::Mail && EqualsIgnoreCase(s->SectionName(), "MAIL:" + server);
            });
            if (!found) findings.Error(section->SectionName(), std::string(key) + " names " + server +
                                                                   ", which has no [MAIL:" + server + "] section");
        }
    }
}

// Comments stand on lines of their own: a ";" after a value is part of it.
void CheckInlineComments(Findings& findings, const Ini& model) {
    for (const auto& section : model) {
        if (section->Type() == SectionType::Queue) continue;
        for (const auto& setting : *section) {
            // The warning quotes part of the value, so passwords are passed over to keep them out
            // of the report.
            if (IsPasswordKey(setting->Name)) continue;
            const std::string& value = setting->Value;
            const auto semicolon = value.find(';');
            // Only the first semicolon is looked at, and only when a blank or tab stands before
            // it: "25 ; port" is reported, "a=1;b=2" is not. The test for position 0 must come
            // before the look at the character in front.
            if (semicolon == std::string::npos || semicolon == 0 || (value[semicolon - 1] != ' ' && value[semicolon - 1] != '\t'))
                continue;
            findings.Warning(section->SectionName(),
                             setting->Name + " ends in \"" + value.substr(semicolon) +
                                 "\", which is part of its value: comments go on lines of their own");
        }
    }
}

void CheckSecretFiles(Findings& findings, const InstallFolder& home, const Ini& model) {
    for (const auto& section : model) {
        // Mail and admin sections each have one setting that names a file with a secret; the null
        // key passes over the other types.
        const char* key = section->Type() == SectionType::Mail    ? "OAuthServiceAccountFile"
                          : section->Type() == SectionType::Admin ? "ApiCertificateKey"
                                                                  : nullptr;
        if (key == nullptr) continue;
        const std::string file = section->GetValue(key);
        if (file.empty()) continue;
        // An absolute path is used as it stands; a relative one is resolved through the
        // installation folder.
        const fs::path path = fs::path(file).is_absolute() ? fs::path(file) : home.Locate(file);
        CheckPrivateMode(findings, path, std::string("The file of ") + key + " (" + section->SectionName() + ")");
    }
}

std::size_t LineOfOffset(const fs::path& path, std::ptrdiff_t offset) {
    // Binary mode, so that characters read and byte offsets stay in step.
    std::ifstream in(path, std::ios::binary);
    std::size_t line = 1;
    char c = 0;
    for (std::ptrdiff_t i = 0; i < offset && in.get(c); ++i)
        if (c == '\n') ++line;
    return line;
}

void CheckDefinitionFiles(Findings& findings, const InstallFolder& home) {
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const fs::directory_entry& folder : fs::directory_iterator(home.Root(), ec)) {
        const std::string name = folder.path().filename().string();
        // The suffix has 11 letters. Asking for more keeps the subtraction from wrapping around
        // and wants a name in front: "MailDefinitions" is searched, a plain "Definitions" is not.
        if (!folder.is_directory(ec) || name.size() <= 11 ||
            !EqualsIgnoreCase(std::string_view(name).substr(name.size() - 11), "Definitions"))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path(), ec)) {
            const std::string file = entry.path().filename().string();
            // The same pattern for four characters: a file named just ".xml" is passed over.
            if (!entry.is_regular_file(ec) || file.size() <= 4 ||
                !EqualsIgnoreCase(std::string_view(file).substr(file.size() - 4), ".xml"))
                continue;
            // Tested before loading, so an oversized file is never read into memory.
            if (entry.file_size(ec) > kMaxDefinitionFileBytes) {
                findings.Error(entry.path().string(), "larger than a definition may be");
                continue;
            }
            pugi::xml_document document;
            // Only whether the XML parses is tested here; the document is dropped after each file.
            const pugi::xml_parse_result parsed = document.load_file(entry.path().c_str());
            if (!parsed)
                findings.Error(entry.path().string(), "line " + std::to_string(LineOfOffset(entry.path(), parsed.offset)) +
                                                          ": " + parsed.description());
        }
    }
}

// The outbox keys as the daemon's poller reads them, and whether the
// section's driver can hold an outbox at all.
void CheckOutboxSettings(Findings& findings, const Ini& model) {
    for (const auto& section : model) {
        if (section->Type() != SectionType::Sql) continue;
        // Lets OutboxSettingFaults ask for settings by key without knowing the model. It refers to
        // the loop's section, so it must not be kept past this round.
        const auto value = [&section](const std::string& key) { return section->GetValue(key); };
        for (const std::string& fault : OutboxSettingFaults(value)) findings.Error(section->SectionName(), fault);
    }
}

}  // namespace

std::vector<Finding> CheckInstallation(const InstallFolder& home) {
    Findings findings;
    const fs::path settings = home.Locate(kSettingsFileName);
    std::error_code ec;
    // The later checks rest on this file, so its absence is the one finding returned.
    if (!fs::is_regular_file(settings, ec)) {
        findings.Error(settings.string(), "there is no settings file (pellora init makes one)");
        return findings.Take();
    }
    CheckPrivateMode(findings, settings, "The settings file");
    // A key that cannot be loaded is recorded and the run goes on, so other problems show up in
    // the same report.
    try {
        LoadScramblerKey(home);
    } catch (const std::exception& e) {
        findings.Error(home.Locate(kKeyFileName).string(), e.what());
    }
    // Needs nothing from the settings, and standing before the load it still reports when the
    // settings cannot be read.
    CheckDefinitionFiles(findings, home);
    // Optional, because the file is loaded inside the try block but used after it.
    std::optional<ProfileFile> file;
    try {
        file = ProfileFile::Load(settings);
    } catch (const std::exception& e) {
        findings.Error(settings.string(), e.what());
        return findings.Take();
    }
    CheckServerReader(findings, home, *file);
    // The second reading of the same settings: the checks below need all sections at once, for
    // instance to match an SQL section with its mail section. When loading fails they are left
    // out, so a model loaded only in part is never judged.
    Ini model(home);
    try {
        model.Load(kSettingsFileName);
    } catch (const PelloraError& e) {
        findings.Error(settings.string(), ErrorText(e));
        return findings.Take();
    } catch (const std::exception& e) {
        findings.Error(settings.string(), e.what());
        return findings.Take();
    }
    CheckValidators(findings, model);
    CheckMailServerNames(findings, model);
    CheckOutboxSettings(findings, model);
    CheckSecretFiles(findings, home, model);
    CheckInlineComments(findings, model);
    return findings.Take();
}

}  // namespace pellora::config
