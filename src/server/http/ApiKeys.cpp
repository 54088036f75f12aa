/*
 * Decides whether a presented key is the one configured for a settings section, either by reading
 * the settings on each call or through a cache that threads can share. Both ways load the section,
 * reduce its ApiKey to a SHA-256 digest and a length, and leave the decision to Judge, so they
 * refuse for the same reasons. The cached way first stamps the settings file and the key file,
 * answers from memory while both stamps are unchanged, and otherwise reads again. Its mutex guards
 * the map of entries alone; files are read outside it.
 */
#include "server/http/ApiKeys.h"

#include "common/Error.h"
#include "common/LibCrypto.h"
#include "common/ProfileFile.h"
#include "common/ScramblerKey.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/settings/INIFile.h"
#include "server/settings/SettingsFileCache.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace pellora {
namespace {

using Digest = std::array<unsigned char, 32>;
namespace fs = std::filesystem;

// Sections a cache holds before it starts afresh; a real installation has a handful.
constexpr std::size_t kMaxCachedSections = 256;

Digest Sha256(std::string_view text) {
    Digest digest{};
    // EVP_Digest returns 1 on success, and the size pointer may be null because SHA-256 always
    // yields the 32 bytes of Digest. A failure has to throw: unfilled digests would be alike for
    // every text, so any two keys would match.
    if (Crypto().EVP_Digest(text.data(), text.size(), digest.data(), nullptr, Crypto().EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return digest;
}

// In constant time, so that the time taken tells nothing about the keys.
bool DigestsMatch(const Digest& a, const Digest& b) {
    return Crypto().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Looks at the configured key before the presented one, so a section without a usable key is
// reported as such even when the caller sent nothing. A configured length of 15 gives TooShort,
// while 16 goes on to the comparison. Section and SettingsError pass through unchanged.
KeyVerdict Judge(KeyVerdict verdict, std::size_t configuredLength, const Digest& configured,
                 const std::optional<std::string>& presented) {
    if (configuredLength == 0)
        verdict.Result = KeyCheck::NotConfigured;
    else if (configuredLength < kMinimumApiKeyLength)
        verdict.Result = KeyCheck::TooShort;
    else if (!presented)
        verdict.Result = KeyCheck::NotPresented;
    else
        verdict.Result = DigestsMatch(Sha256(*presented), configured) ? KeyCheck::Accepted : KeyCheck::Mismatch;
    return verdict;
}

// Loads the section for its key alone: a section that fails validation still
// yields the key, so that its caller learns about the real failure later.
template <typename Load>
std::string ConfiguredKey(const InstallFolder& home, KeyVerdict& verdict, Load load) {
    INIFile section(home);
    try {
        load(section);
    } catch (const PelloraError& e) {
        // Only the error number is kept and the key is still judged; an exception of another type
        // passes on to the caller.
        verdict.SettingsError = e.Number();
    }
    return section.GetSetting("ApiKey");
}

template <typename Load>
KeyVerdict CheckKey(const InstallFolder& home, std::string section, const std::optional<std::string>& presented,
                    Load load) {
    KeyVerdict verdict;
    verdict.Section = std::move(section);
    const std::string configured = ConfiguredKey(home, verdict, load);
    return Judge(std::move(verdict), configured.size(), Sha256(configured), presented);
}

KeyCache::FileStamp StampOf(const fs::path& path) {
    KeyCache::FileStamp stamp;
    const std::optional<struct stat> checked = CheckedFileStatus(path);
    // Without a status the stamp keeps Exists false, which Settled refuses, so nothing read in
    // that state is cached.
    if (!checked) return stamp;
    const struct stat& status = *checked;
    stamp.Exists = true;
    stamp.Device = status.st_dev;
    stamp.Inode = status.st_ino;
    stamp.Size = status.st_size;
    stamp.Modified = status.st_mtim;
    stamp.Changed = status.st_ctim;
    return stamp;
}

bool SameTime(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The change time counts as well, because a program can set the modification time back after an
// edit.
bool SameFile(const KeyCache::FileStamp& a, const KeyCache::FileStamp& b) {
    return a.Exists == b.Exists && a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size &&
           SameTime(a.Modified, b.Modified) && SameTime(a.Changed, b.Changed);
}

// Whether the file's last change lies at least `settle` before `now`.
bool Settled(const KeyCache::FileStamp& stamp, std::chrono::system_clock::time_point now,
             std::chrono::milliseconds settle) {
    const auto at = [](const std::timespec& t) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    };
    // With a settle of 2000 ms, a file changed at 10:00:00 is settled from 10:00:02 on. A time
    // ahead of the clock is not settled either.
    return stamp.Exists && at(stamp.Modified) + settle <= now && at(stamp.Changed) + settle <= now;
}

}  // namespace

std::optional<std::string> BearerToken(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer";
    // Needs at least seven characters, the scheme and one blank: "bearer abc" yields "abc", but
    // "Bearerabc" is refused because its seventh character is not blank.
    if (authorization.size() <= kScheme.size() || !EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
        !IsBlankText(authorization.substr(kScheme.size(), 1)))
        return std::nullopt;
    const std::string_view token = TrimBlanks(authorization.substr(kScheme.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// Applies no minimum length, unlike Judge: two empty texts match here.
bool KeysMatch(std::string_view presented, std::string_view expected) {
    return DigestsMatch(Sha256(presented), Sha256(expected));
}

KeyVerdict CheckInstanceKey(const InstallFolder& home, const std::string& sqlServer,
                            const std::optional<std::string>& presented) {
    return CheckKey(home, "SQL:" + sqlServer, presented, [&](INIFile& section) { section.LoadSQLIni(sqlServer); });
}

KeyVerdict CheckAdminKey(const InstallFolder& home, const std::optional<std::string>& presented) {
    return CheckKey(home, kAdminSection, presented, [](INIFile& section) { section.LoadAdminIni(); });
}

KeyCache::KeyCache(InstallFolder home, std::chrono::milliseconds settle) : home_(std::move(home)), settle_(settle) {}

KeyVerdict KeyCache::CheckInstanceKey(const std::string& sqlServer, const std::optional<std::string>& presented) {
    return Check("SQL:" + sqlServer, presented, [&](INIFile& section) { section.LoadSQLIni(sqlServer); });
}

KeyVerdict KeyCache::CheckAdminKey(const std::optional<std::string>& presented) {
    return Check(kAdminSection, presented, [](INIFile& section) { section.LoadAdminIni(); });
}

// Tries the administration key first, then each "SQL:" section of the settings file until one
// accepts. Each try goes through Check, so it uses and fills the cache. A settings file that
// cannot be listed counts as no match.
bool KeyCache::HoldsAnyKey(const std::string& presented) {
    if (CheckAdminKey(presented).Result == KeyCheck::Accepted) return true;
    std::vector<std::string> sections;
    try {
        sections = ProfileFile::Load(home_.Locate(kSettingsFileName)).SectionNames();
    } catch (const std::exception&) {
        return false;
    }
    constexpr std::string_view kSqlPrefix = "SQL:";
    for (const std::string& section : sections)
        if (StartsWithIgnoreCase(section, kSqlPrefix) &&
            CheckInstanceKey(section.substr(kSqlPrefix.size()), presented).Result == KeyCheck::Accepted)
            return true;
    return false;
}

std::size_t KeyCache::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

template <typename Load>
KeyVerdict KeyCache::Check(const std::string& section, const std::optional<std::string>& presented, Load load) {
    // Taken before the files are read: a change while reading shows as a new stamp next time.
    const FileStamp settings = StampOf(LocateSettingsFile(home_, kSettingsFileName));
    const FileStamp keyFile = StampOf(LocateSettingsFile(home_, kKeyFileName));
    // Spellings that differ only in case share one entry, while the verdict names the section as
    // the caller wrote it.
    const std::string name = LowerText(section);
    KeyVerdict verdict;
    verdict.Section = section;
    {
        // Held for the lookup and the comparison, then released before the files are read. Two
        // threads may therefore load the same section at once; the later one simply overwrites the
        // entry.
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(name);
        if (found != entries_.end() && SameFile(found->second.Settings, settings) &&
            SameFile(found->second.Key, keyFile)) {
            // Restored from the entry so that a cached answer reports the same settings error as
            // the reading that filled it.
            verdict.SettingsError = found->second.SettingsError;
            return Judge(std::move(verdict), found->second.Length, found->second.Digest, presented);
        }
    }
    const auto now = std::chrono::system_clock::now();
    const std::string configured = ConfiguredKey(home_, verdict, load);
    Entry entry{settings, keyFile, Sha256(configured), configured.size(), verdict.SettingsError};
    // Only usable keys are kept, so a caller naming sections that do not exist adds nothing.
    if (configured.size() >= kMinimumApiKeyLength && Settled(settings, now, settle_) && Settled(keyFile, now, settle_)) {
        std::lock_guard lock(mutex_);
        // Emptying the whole map keeps it at 256 entries or fewer without tracking their use; the
        // cost is one new reading for each section asked for again.
        if (entries_.size() >= kMaxCachedSections) entries_.clear();
        entries_[name] = entry;
    }
    return Judge(std::move(verdict), entry.Length, entry.Digest, presented);
}

std::string DescribeRefusal(const KeyVerdict& verdict) {
    std::string reason;
    switch (verdict.Result) {
        case KeyCheck::Accepted: return "accepted";
        case KeyCheck::NotPresented: reason = "no key presented"; break;
        case KeyCheck::NotConfigured: reason = "no ApiKey in " + verdict.Section; break;
        case KeyCheck::TooShort: reason = "the ApiKey of " + verdict.Section + " is too short"; break;
        case KeyCheck::Mismatch:
            reason = verdict.Section.empty() ? "the key of no section" : "wrong key for " + verdict.Section;
            break;
    }
    // The number follows whichever refusal was chosen, as in "no ApiKey in SQL:DB1 (settings error
    // 123)".
    if (verdict.SettingsError != 0) reason += " (settings error " + std::to_string(verdict.SettingsError) + ")";
    return reason;
}

}  // namespace pellora
