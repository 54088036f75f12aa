// Making a fresh installation folder from the template that ships with
// Pellora: the settings file, the definition folders, the stylesheets, the
// shared image, an empty queue file and a new scrambler key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellora {

// The template folder: `option` when given, else share/pellora/install beside
// the program's folder, else the template of the source tree it was built from.
std::filesystem::path ResolveTemplateFolder(const std::optional<std::string>& option);

// Copies every file of `templateFolder` that `target` lacks, then creates the
// key when there is none. Refuses (std::runtime_error) when `target` already
// holds a settings file. Settings and key files are readable by their owner
// only (0600), other files 0644; the folders it creates are 0750 (MakeFolders), whatever the umask.
void InitInstallFolder(const std::filesystem::path& target, const std::filesystem::path& templateFolder);

}  // namespace pellora
