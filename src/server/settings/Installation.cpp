/*
 * Builds an installation folder in stages that can be repeated. InitInstallFolder refuses a target
 * that already has a settings file, then walks the template, adds only the files the target lacks,
 * makes a key if none arrived, and writes the settings file last as the mark of a finished run.
 */
#include "server/settings/Installation.h"

#include "common/FileModes.h"
#include "common/InstallFolder.h"
#include "common/ScramblerKey.h"
#include "common/TextFile.h"
#include "server/settings/INIFile.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// The whole relative path is compared, so a file of the same name in a subfolder counts as
// ordinary and gets 0644.
bool IsPrivateFile(const fs::path& relative) {
    return EqualsIgnoreCase(relative.string(), kSettingsFileName) || EqualsIgnoreCase(relative.string(), kKeyFileName);
}

void CopyMissingFile(const fs::path& source, const InstallFolder& target, const fs::path& relative) {
    const fs::path destination = target.Locate(relative.string());
    if (fs::exists(destination)) return;
    MakeFolders(destination.parent_path());
    const mode_t mode = IsPrivateFile(relative) ? 0600 : 0644;
    CreateFileExclusively(destination, ReadWholeFile(source), mode);
}

}  // namespace

fs::path ResolveTemplateFolder(const std::optional<std::string>& option) {
    if (option && !option->empty()) return fs::absolute(*option);
    const fs::path installed = ExecutableFolder().parent_path() / "share" / "pellora" / "install";
    if (fs::is_directory(installed)) return installed;
    return PELLORA_TEMPLATE_DIR;
}

void InitInstallFolder(const fs::path& target, const fs::path& templateFolder) {
    if (!fs::is_directory(templateFolder))
        throw std::runtime_error("The installation template " + templateFolder.string() + " is not a folder.");
    MakeFolders(target);
    const InstallFolder home(target);
    if (home.Find(kSettingsFileName))
        throw std::runtime_error("The folder " + target.string() + " already holds a settings file; nothing was changed.");

    // The settings file comes last: until it exists, a failed run can simply be run again.
    std::optional<fs::path> settingsTemplate;
    for (const auto& entry : fs::recursive_directory_iterator(templateFolder)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(templateFolder);
        if (EqualsIgnoreCase(relative.string(), kSettingsFileName)) settingsTemplate = entry.path();
        else CopyMissingFile(entry.path(), home, relative);
    }
    // Comes after the copying, so a key from the template or an earlier run is kept rather than
    // replaced.
    if (!home.Find(kKeyFileName)) CreateScramblerKey(home);
    // The copy is named kSettingsFileName, whatever letter case the template's own file name uses.
    if (settingsTemplate) CopyMissingFile(*settingsTemplate, home, kSettingsFileName);
}

}  // namespace pellora
