/*
 * Makes folders from the outermost missing parent inward and opens files for appending, setting
 * modes explicitly after mkdir and open. A link is refused either by the open itself or, for files
 * opened elsewhere, by a separate look at the path; both end in LinkRefused.
 */
#include "common/FileModes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

[[noreturn]] void LinkRefused(const fs::path& file) {
    throw std::runtime_error(file.string() +
                             " is a symbolic link: Pellora does not write through links. Remove the link; Pellora "
                             "makes the file again.");
}

bool IsFolder(const fs::path& folder) {
    struct stat status {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void MakeFolders(const fs::path& folder, mode_t mode) {
    // The empty path ends the recursion for relative paths: "a/b" leads to "a", then to "".
    if (folder.empty() || IsFolder(folder)) return;
    MakeFolders(folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) != 0) {
        // Saved first, since the stat in IsFolder may overwrite errno.
        const int error = errno;
        // Another process may have made the folder since the check above; its mode is then left
        // alone. A plain file of that name still throws.
        if (error == EEXIST && IsFolder(folder)) return;
        throw std::system_error(error, std::generic_category(), "Could not create the folder " + folder.string());
    }
    // mkdir's mode passes through the umask, which may take away too much.
    if (::chmod(folder.c_str(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not set the mode of " + folder.string());
}

FileDescriptor OpenForAppend(const fs::path& file, mode_t mode) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid()) {
        const int error = errno;
        // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link.
        if (error == ELOOP) LinkRefused(file);
        throw std::system_error(error, std::generic_category(), "Could not open " + file.string());
    }
    // A file made by hand, an older run or under a loose umask may be open to others.
    if (::fchmod(fd.Get(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not set the mode of " + file.string());
    return fd;
}

void RefuseLink(const fs::path& file) {
    struct stat status {};
    // lstat examines the link itself, where stat would report its target.
    if (::lstat(file.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) LinkRefused(file);
}

}  // namespace pellora
