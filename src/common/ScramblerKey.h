// The scrambler key is a setting of each installation, never part of the
// source: the file Pellora.key in the installation folder, holding a GUID in
// braces, readable by its owner only.
#pragma once

#include "common/InstallFolder.h"

#include <filesystem>
#include <string>

namespace pellora {

inline constexpr const char* kKeyFileName = "Pellora.key";

// The key of the installation; throws std::runtime_error naming the file when
// it is missing, may be read or changed by anyone but its owner, or does not
// hold exactly one GUID in braces.
std::string LoadScramblerKey(const InstallFolder& home);

// Makes a new key file (never replacing one) and returns the key.
std::string CreateScramblerKey(const InstallFolder& home);

}  // namespace pellora
