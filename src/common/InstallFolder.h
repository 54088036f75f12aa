// The installation folder: everything Pellora reads and writes lives below it.
// Names below it are matched without regard to letter case, as the settings
// and definition files written on other systems expect, through one helper.
#pragma once

#include <filesystem>
#include "common/TextCase.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Splits a relative name at "/" and "\", dropping empty elements and ".".
std::vector<std::string> SplitPathElements(std::string_view name);

// The entry of `folder` whose name equals `name` without regard to letter case
// (an exact match wins); nullopt when there is none.
std::optional<std::filesystem::path> FindEntryIgnoreCase(const std::filesystem::path& folder,
                                                         std::string_view name);

class InstallFolder {
public:
    explicit InstallFolder(std::filesystem::path root);

    // --home, else $PELLORA_HOME, else the folder of the running executable.
    static InstallFolder Resolve(const std::optional<std::string>& homeOption);

    const std::filesystem::path& Root() const { return root_; }

    // The path of `relative` below the root, each element matched without
    // regard to case; elements that do not exist keep the spelling given, so
    // the result also names a file about to be created. ".." is refused.
    std::filesystem::path Locate(std::string_view relative) const;

    // Locate, but only when the file or folder exists.
    std::optional<std::filesystem::path> Find(std::string_view relative) const;

private:
    std::filesystem::path root_;
};

std::filesystem::path ExecutableFolder();

}  // namespace pellora
