// Folders and files of the installation made with the mode they need,
// whatever the umask of whoever runs the program, and files opened without
// following a link planted in their place (a link would make Pellora write
// over whatever file it names, with Pellora's rights).
#pragma once

#include "common/FileDescriptor.h"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace pellora {

// The modes of what Pellora makes: folders its account and group may enter
// (the database server's account joins the group to reach ApiSocket), files
// for its account only.
inline constexpr mode_t kFolderMode = 0750;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `folder` and the parents it lacks, each set to `mode`; folders
// that exist keep theirs. Throws std::system_error naming the folder.
void MakeFolders(const std::filesystem::path& folder, mode_t mode = kFolderMode);

// `file` opened for appending, created with `mode` when missing, and set to
// `mode` either way. A symbolic link in its place is refused; other failures
// throw std::system_error naming the file.
FileDescriptor OpenForAppend(const std::filesystem::path& file, mode_t mode = kPrivateFileMode);

// Throws std::runtime_error when `file` is a symbolic link, for files that a
// library opens itself (SQLite's). A missing file is fine.
void RefuseLink(const std::filesystem::path& file);

}  // namespace pellora
