// Finding an installed font by family name through fontconfig
// (FontLookup.cpp is the only file that calls it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellora {

struct FontLocation {
    std::filesystem::path File;
    unsigned FaceIndex = 0;
};

// The upright face of `family` nearest to regular or bold weight; none when
// no face of that family is installed.
std::optional<FontLocation> FindInstalledFont(const std::string& family, bool bold);

}  // namespace pellora
