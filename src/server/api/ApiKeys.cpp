/*
 * Decides whether a presented key matches the one configured for an instance or for
 * administration, and words the reason when it does not. Both checks take the same path: they name
 * the section in a fresh verdict, load that section for its ApiKey, and let Judge weigh the two
 * keys. A section that fails to load does not end the check; its error number travels in the
 * verdict beside the result. No state is kept between calls, as each check builds its own INIFile.
 */
#include "server/api/ApiKeys.h"

#include "common/Error.h"
#include "server/settings/INIFile.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <stdexcept>

namespace pellora {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view text) {
    Digest digest{};
    // SHA-256 fills exactly the 32 bytes of Digest. A failure raises std::runtime_error, so a
    // digest left at zero is never compared.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data()) < 0)
        throw std::runtime_error("SHA-256 is not available");
    return digest;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The configured key is judged before the presented one: a section without a key gives
// NotConfigured even when the caller sent nothing. A configured key of 15 characters is TooShort,
// one of 16 goes on to the comparison.
KeyVerdict Judge(KeyVerdict verdict, const std::string& configured, const std::optional<std::string>& presented) {
    if (configured.empty())
        verdict.Result = KeyCheck::NotConfigured;
    else if (configured.size() < kMinimumApiKeyLength)
        verdict.Result = KeyCheck::TooShort;
    else if (!presented)
        verdict.Result = KeyCheck::NotPresented;
    else
        verdict.Result = KeysMatch(*presented, configured) ? KeyCheck::Accepted : KeyCheck::Mismatch;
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
        // Only PelloraError is held back here; other exceptions leave the check without a verdict.
        verdict.SettingsError = e.Number();
    }
    return section.GetSetting("ApiKey");
}

}  // namespace

std::optional<std::string> BearerToken(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer";
    // The length test comes first because the last test reads the character after the scheme.
    // "Bearer" alone is refused, and so is "Bearerabc", which has no blank at index 6.
    if (authorization.size() <= kScheme.size() || !EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
        !IsBlank(authorization[kScheme.size()]))
        return std::nullopt;
    // The rest still begins with the blank, so "Bearer  abc " is trimmed to "abc". Blanks inside
    // the token stay.
    std::string_view token = authorization.substr(kScheme.size());
    while (!token.empty() && IsBlank(token.front())) token.remove_prefix(1);
    while (!token.empty() && IsBlank(token.back())) token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

bool KeysMatch(std::string_view presented, std::string_view expected) {
    const Digest a = Sha256(presented);
    const Digest b = Sha256(expected);
    // Both digests have the same size whatever the keys' lengths, and gnutls_memcmp does not stop
    // at the first difference.
    return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

KeyVerdict CheckInstanceKey(const InstallFolder& home, const std::string& sqlServer,
                            const std::optional<std::string>& presented) {
    KeyVerdict verdict;
    verdict.Section = "SQL:" + sqlServer;
    const std::string configured =
        ConfiguredKey(home, verdict, [&](INIFile& section) { section.LoadSQLIni(sqlServer); });
    return Judge(std::move(verdict), configured, presented);
}

KeyVerdict CheckAdminKey(const InstallFolder& home, const std::optional<std::string>& presented) {
    KeyVerdict verdict;
    verdict.Section = kAdminSection;
    const std::string configured = ConfiguredKey(home, verdict, [](INIFile& section) { section.LoadAdminIni(); });
    return Judge(std::move(verdict), configured, presented);
}

std::string DescribeRefusal(const KeyVerdict& verdict) {
    std::string reason;
    switch (verdict.Result) {
        case KeyCheck::Accepted: return "accepted";
        case KeyCheck::NotPresented: reason = "no key presented"; break;
        case KeyCheck::NotConfigured: reason = "no ApiKey in " + verdict.Section; break;
        case KeyCheck::TooShort: reason = "the ApiKey of " + verdict.Section + " is too short"; break;
        case KeyCheck::Mismatch: reason = "wrong key for " + verdict.Section; break;
    }
    // Added to refusals only, since Accepted has returned above: "no ApiKey in SQL:Main (settings
    // error 7)".
    if (verdict.SettingsError != 0) reason += " (settings error " + std::to_string(verdict.SettingsError) + ")";
    return reason;
}

}  // namespace pellora
