// Which files a caller may have attached. The Attachments argument names
// files on the server, and anyone who may run the stored procedure sets it:
// only files inside the folders an administrator opened in the setting
// AllowedAttachmentFolders qualify, and never the settings or key file of the
// installation. Every path a caller supplies goes through Check.
#pragma once

#include "common/InstallFolder.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

inline constexpr const char* kAllowedAttachmentFoldersKey = "AllowedAttachmentFolders";

class AttachmentAllowList {
public:
    // `setting`: folders separated by ","; a relative folder is taken below
    // the installation folder; folders that do not exist open nothing.
    AttachmentAllowList(const InstallFolder& home, const std::string& setting);

    // The real path of `file` (links resolved, "." and ".." and repeated
    // separators gone) when it may be attached. Otherwise raises 50600 with
    // `source`, naming the file and the setting but not the folders.
    std::string Check(const std::string& file, const std::string& source) const;

    bool Empty() const { return folders_.empty(); }

private:
    bool IsInsideAllowedFolder(const std::filesystem::path& real) const;
    bool IsProtected(const std::filesystem::path& real) const;

    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> protectedFiles_;
    std::vector<std::pair<dev_t, ino_t>> protectedIds_;
};

}  // namespace pellora
