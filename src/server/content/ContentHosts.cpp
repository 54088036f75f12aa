/*
 * Decides whether a connection may be used, from the setting's entries and the numeric address of
 * the peer. The constructor sorts each entry into address ranges or lower-case names and raises on
 * anything else. Allows then compares raw address bytes, which ParseAddress produces for the
 * setting and the peer alike, so different spellings of one address are equal. Without any entry a
 * fixed list of closed ranges applies instead.
 */
#include "server/content/ContentHosts.h"

#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/content/ContentErrors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace pellora {
namespace {

std::optional<std::vector<std::uint8_t>> ParseAddress(std::string_view text) {
    std::string copy(text);
    if (copy.size() > 2 && copy.front() == '[' && copy.back() == ']') copy = copy.substr(1, copy.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4);
        return std::vector<std::uint8_t>(bytes, bytes + 4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        std::vector<std::uint8_t> bytes(v6.s6_addr, v6.s6_addr + 16);
        // An IPv4 address mapped into IPv6 is judged as the IPv4 address.
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(bytes.begin(), bytes.begin() + 12, kMapped)) return std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
        return bytes;
    }
    return std::nullopt;
}

bool IsHostName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

[[noreturn]] void BadEntry(std::string_view entry) {
    throw PelloraError(kErrorContentRefused, ServerSource("Utilities", "ContentHosts"),
                       "The setting AllowedContentHosts holds \"" + std::string(entry) +
                           "\", which is neither a host name, an address nor an address range (such as "
                           "10.0.0.0/8).");
}

}  // namespace

ContentHosts::ContentHosts(std::string_view setting) {
    for (const std::string& raw : SplitText(setting, ",")) {
        const std::string entry(Trim(raw, " \t"));
        if (entry.empty()) continue;
        // Set only by an entry with text in it: a setting of just commas and blanks still counts
        // as blank.
        blank_ = false;
        const std::size_t slash = entry.find('/');
        const std::optional<std::vector<std::uint8_t>> address = ParseAddress(entry.substr(0, slash));
        if (address) {
            // An address without a prefix stands for itself alone: 32 bits for IPv4, 128 for IPv6.
            int bits = static_cast<int>(address->size() * 8);
            if (slash != std::string::npos) {
                const std::string_view prefix = std::string_view(entry).substr(slash + 1);
                int parsed = -1;
                const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), parsed);
                if (error != std::errc() || end != prefix.data() + prefix.size() || parsed < 0 || parsed > bits)
                    BadEntry(entry);
                bits = parsed;
            }
            ranges_.push_back({*address, bits});
        } else if (slash == std::string::npos && IsHostName(entry)) {
            names_.push_back(LowerText(entry));
        } else {
            BadEntry(entry);
        }
    }
}

bool ContentHosts::Contains(const Range& range, const std::vector<std::uint8_t>& address) {
    if (range.Bytes.size() != address.size()) return false;
    int bits = range.PrefixBits;
    for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
        // Whole bytes compare under 0xFF, the last partial one under its high bits. For a prefix
        // of 10 the second byte has 2 bits left, so the mask is 0xFF << 6, cut to 0xC0. A prefix
        // of 0 skips the loop and matches every address of the same length.
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((range.Bytes[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

bool ContentHosts::Allows(std::string_view host, std::string_view address) const {
    const std::optional<std::vector<std::uint8_t>> connected = ParseAddress(address);
    // A peer address that cannot be parsed is refused in either mode, even for a listed host name.
    if (!connected) return false;
    if (blank_) {
        static const std::vector<Range> kClosed = {
            {{127, 0, 0, 0}, 8},     {{169, 254, 0, 0}, 16}, {{0, 0, 0, 0}, 8},
            {std::vector<std::uint8_t>(16, 0), 127},  // :: and ::1
            {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10},
        };
        return std::none_of(kClosed.begin(), kClosed.end(), [&](const Range& r) { return Contains(r, *connected); });
    }
    const std::string name = LowerText(host);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) { return Contains(r, *connected); });
}

}  // namespace pellora
