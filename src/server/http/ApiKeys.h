// Who may call the daemon: every request presents a key, the ApiKey of the
// SQL Server section it names or, for the mail and queue endpoints, that of
// "ADMIN:Pellora". Keys are stored scrambled like passwords and compared in
// time that tells an attacker nothing about how much of a guess was right.
#pragma once

#include "common/InstallFolder.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pellora {

// A shorter configured key is treated as no key: it could be guessed.
inline constexpr std::size_t kMinimumApiKeyLength = 16;

enum class KeyCheck { Accepted, NotPresented, NotConfigured, TooShort, Mismatch };

struct KeyVerdict {
    KeyCheck Result = KeyCheck::NotPresented;
    std::string Section;             // the section whose key was asked for
    std::int32_t SettingsError = 0;  // a failure while reading that section, for the log only
};

// The token of an "Authorization: Bearer <token>" header; nullopt for anything else.
std::optional<std::string> BearerToken(std::string_view authorization);

// Equal texts, compared through their SHA-256 digests so that neither the
// position of the first difference nor the length of the key shows in the time taken.
bool KeysMatch(std::string_view presented, std::string_view expected);

KeyVerdict CheckInstanceKey(const InstallFolder& home, const std::string& sqlServer,
                            const std::optional<std::string>& presented);
KeyVerdict CheckAdminKey(const InstallFolder& home, const std::optional<std::string>& presented);

// The same checks for a daemon that answers many requests: the digest of each
// section's configured key is kept together with the identity of the two
// files it came from (settings and scrambler key), so that the files are not
// read and unscrambled again for every request. Any change of either file
// (its inode, size, modification or change time) reads them again, and files
// changed within the last `settle` are not trusted at all: a second change
// inside the same timestamp tick could otherwise go unseen.
class KeyCache {
public:
    explicit KeyCache(InstallFolder home, std::chrono::milliseconds settle = std::chrono::seconds(2));

    KeyVerdict CheckInstanceKey(const std::string& sqlServer, const std::optional<std::string>& presented);
    KeyVerdict CheckAdminKey(const std::optional<std::string>& presented);
    // Whether `presented` is the key of any SQL Server section or of the
    // administration section: for a request whose section cannot be read
    // from its body, before the body's faults are told to the caller.
    bool HoldsAnyKey(const std::string& presented);

    // Sections held; callers choose section names, so the count is bounded.
    std::size_t Size() const;

    struct FileStamp {
        bool Exists = false;
        dev_t Device = 0;
        ino_t Inode = 0;
        off_t Size = 0;
        std::timespec Modified{};
        std::timespec Changed{};
    };

private:
    struct Entry {
        FileStamp Settings;
        FileStamp Key;
        std::array<unsigned char, 32> Digest{};
        std::size_t Length = 0;
        std::int32_t SettingsError = 0;
    };

    template <typename Load>
    KeyVerdict Check(const std::string& section, const std::optional<std::string>& presented, Load load);

    InstallFolder home_;
    std::chrono::milliseconds settle_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by section name in lower case
};

// A text for the log line: why a key was refused, never the key.
std::string DescribeRefusal(const KeyVerdict& verdict);

}  // namespace pellora
