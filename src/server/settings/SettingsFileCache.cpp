#include "server/settings/SettingsFileCache.h"

#include "common/ScramblerKey.h"
#include "common/TextCase.h"

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace fs = std::filesystem;

namespace pellora {
namespace {

struct FileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    mode_t Mode = 0;
    uid_t Owner = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;

    bool operator==(const FileStamp&) const = default;
};

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t RealTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// What one request's scope has found and stat'ed so far, with the time of each stat.
struct ScopeChecks {
    struct Status {
        std::optional<struct stat> Result;
        std::int64_t CheckedNs = 0;
    };
    std::map<std::string, fs::path> Located;  // by root and name
    std::map<fs::path, Status> Statuses;
};

thread_local std::optional<ScopeChecks> scopeChecks;

ScopeChecks::Status CheckStatus(const fs::path& path) {
    if (scopeChecks)
        if (const auto found = scopeChecks->Statuses.find(path); found != scopeChecks->Statuses.end())
            return found->second;
    ScopeChecks::Status checked;
    checked.CheckedNs = RealTimeNs();
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) checked.Result = status;
    if (scopeChecks) scopeChecks->Statuses.insert_or_assign(path, checked);
    return checked;
}

std::optional<FileStamp> StampOf(const std::optional<struct stat>& status) {
    if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
    return FileStamp{status->st_dev,  status->st_ino, status->st_size, status->st_mode, status->st_uid,
                     Nanoseconds(status->st_mtim), Nanoseconds(status->st_ctim)};
}

// Whether no write can have happened in the same tick as a read at `readNs`.
bool Settled(const FileStamp& stamp, std::int64_t readNs) {
    const std::int64_t margin = std::chrono::nanoseconds(kSettledFileAge).count();
    return stamp.ChangedNs < readNs - margin && stamp.ModifiedNs < readNs - margin;
}

// Copies of files by path, each under the stamp it had when it was read.
template <typename Content>
class FileCopies {
public:
    template <typename Read>
    Content Get(const fs::path& path, Read read) {
        // The time before the stat: a write after it shows as a new stamp next time.
        const ScopeChecks::Status status = CheckStatus(path);
        const std::int64_t readNs = status.CheckedNs;
        const std::optional<FileStamp> stamp = StampOf(status.Result);
        if (stamp) {
            const std::lock_guard lock(mutex_);
            const auto found = copies_.find(path);
            if (found != copies_.end() && found->second.Stamp == *stamp) return found->second.Value;
        }
        Content value = read();  // a failure is not kept: the next call reads again
        const std::lock_guard lock(mutex_);
        if (stamp && Settled(*stamp, readNs)) copies_.insert_or_assign(path, Copy{*stamp, value});
        else copies_.erase(path);
        return value;
    }

private:
    struct Copy {
        FileStamp Stamp;
        Content Value;
    };
    std::mutex mutex_;
    std::map<fs::path, Copy> copies_;
};

// A read settings file and the sections asked of it so far. Sections are
// named case-blind and only those the file holds are kept, so the names
// requests bring cannot make the map outgrow the file.
struct SettingsCopy {
    explicit SettingsCopy(ProfileFile file) : File(std::move(file)) {}
    const ProfileFile File;
    std::mutex Mutex;
    std::map<std::string, std::string> Sections;

    std::string Section(const std::string& name) {
        const std::string folded = LowerText(name);
        {
            const std::lock_guard lock(Mutex);
            if (const auto found = Sections.find(folded); found != Sections.end()) return found->second;
        }
        std::string text = File.ReadSection(name);
        if (text.empty()) return text;
        const std::lock_guard lock(Mutex);
        Sections.insert_or_assign(folded, text);
        return text;
    }
};

std::shared_ptr<SettingsCopy> SettingsCopyOf(const fs::path& path) {
    static FileCopies<std::shared_ptr<SettingsCopy>> copies;
    return copies.Get(path, [&] { return std::make_shared<SettingsCopy>(ProfileFile::Load(path)); });
}

}  // namespace

std::shared_ptr<const ProfileFile> LoadSettingsFile(const fs::path& path) {
    std::shared_ptr<SettingsCopy> copy = SettingsCopyOf(path);
    return {copy, &copy->File};
}

std::string ReadSettingsSection(const fs::path& path, const std::string& section) {
    return SettingsCopyOf(path)->Section(section);
}

std::string LoadCachedScramblerKey(const InstallFolder& home) {
    static FileCopies<std::string> copies;
    return copies.Get(LocateSettingsFile(home, kKeyFileName), [&] { return LoadScramblerKey(home); });
}

SettingsCheckScope::SettingsCheckScope() : outermost_(!scopeChecks) {
    if (outermost_) scopeChecks.emplace();
}

SettingsCheckScope::~SettingsCheckScope() {
    if (outermost_) scopeChecks.reset();
}

fs::path LocateSettingsFile(const InstallFolder& home, std::string_view name) {
    if (!scopeChecks) return home.Locate(name);
    std::string key = home.Root().string();
    key += '\0';
    key += name;
    if (const auto found = scopeChecks->Located.find(key); found != scopeChecks->Located.end()) return found->second;
    // Spelt as asked, the file is what Locate finds, and its stat serves the file's check too.
    fs::path located = home.Root() / name;
    if (!CheckStatus(located).Result) located = home.Locate(name);
    scopeChecks->Located.insert_or_assign(std::move(key), located);
    return located;
}

std::optional<struct stat> CheckedFileStatus(const fs::path& path) { return CheckStatus(path).Result; }

void ForgetSettingsChecks() {
    if (scopeChecks) *scopeChecks = ScopeChecks{};
}

}  // namespace pellora
