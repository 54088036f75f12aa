#include "server/request/AttachmentAllowList.h"

#include "common/Error.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/settings/INIFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr const char* kKeyFileName = "Pellora.key";

std::optional<fs::path> RealFolder(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) return std::nullopt;
    return real;
}

// An absolute folder as it stands; a relative one below the installation
// folder, found as its other files are (empty when it cannot be there).
fs::path SettingFolder(const InstallFolder& home, std::string_view name) {
    const fs::path folder(name);
    if (folder.is_absolute()) return folder;
    try {
        return home.Locate(name);
    } catch (const std::exception&) {
        return {};
    }
}

// Whether `path` lies below `folder`; both are canonical.
bool IsBelow(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty element a trailing separator leaves
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

}  // namespace

AttachmentAllowList::AttachmentAllowList(const InstallFolder& home, const std::string& setting) {
    for (const std::string& entry : SplitText(setting, ',')) {
        const std::string_view name = TrimBlanks(entry);
        if (name.empty()) continue;
        if (const auto real = RealFolder(SettingFolder(home, name))) folders_.push_back(*real);
    }
    // Every spelling of the two names counts: the installation finds its
    // files without regard to letter case. Hard links are caught by identity.
    std::error_code ec;
    for (fs::directory_iterator it(home.Root(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!EqualsIgnoreCase(name, kSettingsFileName) && !EqualsIgnoreCase(name, kKeyFileName)) continue;
        std::error_code realError;
        const fs::path real = fs::canonical(it->path(), realError);
        if (realError) continue;
        protectedFiles_.push_back(real);
        struct stat status {};
        if (::stat(real.c_str(), &status) == 0) protectedIds_.emplace_back(status.st_dev, status.st_ino);
    }
}

bool AttachmentAllowList::IsInsideAllowedFolder(const fs::path& real) const {
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& folder) { return IsBelow(real, folder); });
}

bool AttachmentAllowList::IsProtected(const fs::path& real) const {
    if (std::find(protectedFiles_.begin(), protectedFiles_.end(), real) != protectedFiles_.end()) return true;
    struct stat status {};
    if (::stat(real.c_str(), &status) != 0) return false;
    return std::find(protectedIds_.begin(), protectedIds_.end(), std::make_pair(status.st_dev, status.st_ino)) !=
           protectedIds_.end();
}

std::string AttachmentAllowList::Check(const std::string& file, const std::string& source) const {
    const fs::path path(file);
    std::error_code ec;
    // A file that does not exist yet is judged by where it would be, so the
    // answer tells a caller nothing about files outside the folders.
    const fs::path real = path.is_absolute() ? fs::weakly_canonical(path, ec) : fs::path();
    const bool allowed = !real.empty() && !ec && file.find('\0') == std::string::npos &&
                         IsInsideAllowedFolder(real) && !IsProtected(real) &&
                         (!fs::exists(real, ec) || fs::is_regular_file(real, ec));
    if (!allowed)
        throw PelloraError(kErrorAttachmentNotAllowed, source,
                           "The file " + file +
                               " cannot be attached. A request may only attach files named by their full path "
                               "that lie inside a folder of the setting " +
                               kAllowedAttachmentFoldersKey + " of its SQL Server section.");
    return real.string();
}

}  // namespace pellora
