// The settings file and the key file as a long-running process last read
// them, so that each request does not read and parse them again. A file is
// read again whenever its inode, size, mode, owner or times differ from the
// copy's, and a copy is trusted only once the file had been left alone for a
// while before it was read: a write in the same timestamp tick as the read
// could otherwise leave the times as they were.
//
// A request reads the settings many times; inside a SettingsCheckScope each
// file is found and stat'ed once, on first use, and its later reads on the
// same thread take that answer. The next request checks again, so an edited
// file is seen by the next request at the latest.
#pragma once

#include "common/InstallFolder.h"
#include "common/ProfileFile.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// A file changed more recently than this before it was read is read again next time.
inline constexpr std::chrono::milliseconds kSettledFileAge{200};

// ProfileFile::Load, from the kept copy while the file is unchanged; throws as it does.
std::shared_ptr<const ProfileFile> LoadSettingsFile(const std::filesystem::path& path);

// LoadSettingsFile(path)->ReadSection(section), the section's text kept with the copy.
std::string ReadSettingsSection(const std::filesystem::path& path, const std::string& section);

// LoadScramblerKey, from the kept copy while the key file is unchanged; throws as it does.
std::string LoadCachedScramblerKey(const InstallFolder& home);

// One request's checks of the settings files on this thread, for as long as
// the object lives. Scopes nest: the outermost one holds the checks.
class SettingsCheckScope {
public:
    SettingsCheckScope();
    ~SettingsCheckScope();
    SettingsCheckScope(const SettingsCheckScope&) = delete;
    SettingsCheckScope& operator=(const SettingsCheckScope&) = delete;

private:
    bool outermost_;
};

// home.Locate(name), found once per scope.
std::filesystem::path LocateSettingsFile(const InstallFolder& home, std::string_view name);

// stat(path), once per scope; nullopt when it fails.
std::optional<struct stat> CheckedFileStatus(const std::filesystem::path& path);

// Drops this thread's checks, after the process itself wrote a settings file.
void ForgetSettingsChecks();

}  // namespace pellora
