// The settings file and the key file as a long-running process last read
// them, so that each request does not read and parse them again. A file is
// read again whenever its inode, size, mode, owner or times differ from the
// copy's, and a copy is trusted only once the file had been left alone for a
// while before it was read: a write in the same timestamp tick as the read
// could otherwise leave the times as they were.
#pragma once

#include "common/InstallFolder.h"
#include "common/ProfileFile.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace pellora {

// A file changed more recently than this before it was read is read again next time.
inline constexpr std::chrono::milliseconds kSettledFileAge{200};

// ProfileFile::Load, from the kept copy while the file is unchanged; throws as it does.
std::shared_ptr<const ProfileFile> LoadSettingsFile(const std::filesystem::path& path);

// LoadSettingsFile(path)->ReadSection(section), the section's text kept with the copy.
std::string ReadSettingsSection(const std::filesystem::path& path, const std::string& section);

// LoadScramblerKey, from the kept copy while the key file is unchanged; throws as it does.
std::string LoadCachedScramblerKey(const InstallFolder& home);

}  // namespace pellora
