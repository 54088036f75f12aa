// A settings file's text, read as the settings tools and the server read it.
#include "FuzzInput.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/ProfileFile.h"
#include "common/ScramblerKey.h"
#include "common/TextCase.h"
#include "server/settings/INIFile.h"

namespace {

// The folder and its key are made once per process; only the settings file below the root is
// rewritten for each input.
const pellora::InstallFolder& Installation() {
    static const pellora::InstallFolder install = [] {
        const auto root = pellora::fuzz::ScratchFolder() / "install";
        std::filesystem::create_directories(root);
        pellora::InstallFolder folder(root);
        pellora::CreateScramblerKey(folder);
        return folder;
    }();
    return install;
}

// Chooses the loader by the section's prefix, in any letter case, and passes on what follows it:
// "sql:Main" calls LoadSQLIni with "Main". A name with neither prefix loads the admin settings.
void ReadAsServer(const std::string& section) {
    pellora::INIFile ini(Installation());
    try {
        if (pellora::StartsWithIgnoreCase(section, "SQL:"))
            ini.LoadSQLIni(section.substr(4));
        else if (pellora::StartsWithIgnoreCase(section, "MAIL:"))
            ini.LoadMailIni(section.substr(5));
        else
            ini.LoadAdminIni();
        // Reached only when the load did not throw.
        ini.GetSetting("Password");
    } catch (const pellora::PelloraError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = Installation().Root() / pellora::kSettingsFileName;
    pellora::fuzz::WriteFile(file, text);
    pellora::ProfileFile profile;
    try {
        profile = pellora::ProfileFile::Load(file);
    } catch (const pellora::SettingsFileError&) {
        // Even a text that ProfileFile refuses is still tried through INIFile, which works from
        // the installation and not from the profile.
        ReadAsServer(pellora::kAdminSection);
        return 0;
    }
    // A copy, so the names stay valid while the profile is edited below.
    const std::vector<std::string> names = profile.SectionNames();
    for (const std::string& name : names) {
        profile.ReadSection(name);
        ReadAsServer(name);
    }
    ReadAsServer(pellora::kAdminSection);
    if (!names.empty()) {
        // With a single section, front and back are the same name, so the section just replaced is
        // the one removed.
        profile.ReplaceSection(names.front(), {"Server=x", "Port=25"});
        profile.RemoveSection(names.back());
        profile.Save(file);
        // Outside any try on purpose of the check: if Load refuses what Save wrote, the exception
        // ends the run as a crash.
        pellora::ProfileFile::Load(file);
    }
    return 0;
}
