// Who may call the daemon: every request presents a key, the ApiKey of the
// SQL Server section it names or, for the mail and queue endpoints, that of
// "ADMIN:Pellora". Keys are stored scrambled like passwords and compared in
// time that tells an attacker nothing about how much of a guess was right.
#pragma once

#include "common/InstallFolder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A text for the log line: why a key was refused, never the key.
std::string DescribeRefusal(const KeyVerdict& verdict);

}  // namespace pellora
