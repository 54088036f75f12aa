/*
 * Decides whether a connection made for a content path may be used. The constructor turns the
 * setting into lower-case names and address ranges and raises an error on an entry it cannot read.
 * Allows then takes the URL host and the connected address. With a blank setting the address must
 * be global unicast; otherwise the host must be a listed name or the address must lie in a listed
 * range. Settings and connected addresses go through the same parser, whose result has 4 bytes for
 * IPv4 or 16 for IPv6, and that length selects the rules that apply.
 */
#include "server/content/ContentHosts.h"

#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/content/ContentErrors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <charconv>
#include <optional>

namespace pellora {
namespace {

// The bytes come out in network order, most significant first, which lets the prefix comparisons
// walk them from the front. Text that is no address gives an empty result rather than an error,
// since the constructor then tries it as a host name.
std::optional<std::vector<std::uint8_t>> ParseAddress(std::string_view text) {
    std::string copy(text);
    // URLs write IPv6 hosts in brackets, which inet_pton does not accept: "[::1]" is parsed as
    // "::1".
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

// The ranges are spelled out so that the answer does not depend on the locale. Dotted digits pass
// as well, so the caller has to try an entry as an address first.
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

// The blocks of the IANA special-purpose registries (RFC 6890 and its
// successors) that are not globally reachable unicast: private networks,
// shared address space (where some clouds keep their metadata service),
// benchmarking, documentation, multicast, reserved and broadcast.
struct Block {
    // Prefix bytes left out of an initializer are zero. With 16 bytes the array can be indexed for
    // either address family.
    std::array<std::uint8_t, 16> Prefix;
    int Bits;
};

bool InBlock(const std::vector<std::uint8_t>& address, const Block& block) {
    int bits = block.Bits;
    for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
        // The shift is done in int, so the cast has to drop the high bits: 0xFF << 4 is 0xFF0 and
        // becomes 0xF0.
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((block.Prefix[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

// Works by exclusion: an IPv4 address in none of these blocks counts as global. A block missing
// from the table is therefore open under a blank setting.
bool IsGlobalV4(const std::vector<std::uint8_t>& a) {
    static constexpr Block kClosed[] = {
        {{0}, 8},                  // "this network", 0.0.0.0 among it
        {{10}, 8},                 // private
        {{100, 64}, 10},           // shared address space (carrier NAT, cloud metadata)
        {{127}, 8},                // loopback
        {{169, 254}, 16},          // link-local, the usual metadata address
        {{172, 16}, 12},           // private
        {{192, 0, 0}, 24},         // protocol assignments
        {{192, 0, 2}, 24},         // documentation
        {{192, 31, 196}, 24},      // AS112
        {{192, 52, 193}, 24},      // AMT
        {{192, 88, 99}, 24},       // 6to4 relays
        {{192, 168}, 16},          // private
        {{192, 175, 48}, 24},      // direct delegation AS112
        {{198, 18}, 15},           // benchmarking
        {{198, 51, 100}, 24},      // documentation
        {{203, 0, 113}, 24},       // documentation
        {{224}, 4},                // multicast
        {{240}, 4},                // reserved, broadcast among it
    };
    return std::none_of(std::begin(kClosed), std::end(kClosed), [&](const Block& b) { return InBlock(a, b); });
}

// IPv6: global unicast lives in 2000::/3; forms that carry an IPv4 address
// are judged by it.
bool IsGlobalV6(const std::vector<std::uint8_t>& a) {
    // Copies four bytes starting at the given offset, so an embedded IPv4 address can go through
    // the IPv4 table.
    const auto embedded = [&](std::size_t from) { return std::vector<std::uint8_t>(a.begin() + from, a.begin() + from + 4); };
    static constexpr Block kCompatible = {{0}, 96};                                 // ::a.b.c.d (and ::, ::1)
    static constexpr Block kNat64 = {{0x00, 0x64, 0xFF, 0x9B}, 96};                 // 64:ff9b::a.b.c.d
    static constexpr Block kSixToFour = {{0x20, 0x02}, 16};                         // 2002:AABB:CCDD::
    if (InBlock(a, kCompatible) || InBlock(a, kNat64)) return IsGlobalV4(embedded(12));
    if (InBlock(a, kSixToFour)) return IsGlobalV4(embedded(2));
    static constexpr Block kGlobal = {{0x20}, 3};
    static constexpr Block kClosed[] = {
        {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments, Teredo among them
        {{0x20, 0x01, 0x0D, 0xB8}, 32},  // documentation
        {{0x3F, 0xFF}, 20},              // documentation
    };
    // Loopback, link-local (fe80::/10), unique local (fc00::/7) and multicast (ff00::/8) addresses
    // need no entry above, because they all fall outside 2000::/3.
    return InBlock(a, kGlobal) &&
           std::none_of(std::begin(kClosed), std::end(kClosed), [&](const Block& b) { return InBlock(a, b); });
}

bool IsGlobalUnicast(const std::vector<std::uint8_t>& address) {
    return address.size() == 4 ? IsGlobalV4(address) : IsGlobalV6(address);
}

}  // namespace

ContentHosts::ContentHosts(std::string_view setting) {
    for (const std::string& raw : SplitText(setting, ",")) {
        const std::string entry(Trim(raw, " \t"));
        if (entry.empty()) continue;
        // Set only by an entry with text in it, so a setting of nothing but commas and spaces
        // still counts as blank.
        blank_ = false;
        const std::size_t slash = entry.find('/');
        // Without a slash the position is npos and substr returns the whole entry.
        const std::optional<std::vector<std::uint8_t>> address = ParseAddress(entry.substr(0, slash));
        if (address) {
            // An address without a prefix becomes a range of its full width, 32 or 128 bits, which
            // matches that one address.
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
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((range.Bytes[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

bool ContentHosts::Allows(std::string_view host, std::string_view address) const {
    const std::optional<std::vector<std::uint8_t>> connected = ParseAddress(address);
    // This comes before the name test, so a listed name does not help when the connected address
    // cannot be read.
    if (!connected) return false;
    // The global default holds only while the setting is blank. Once there is one entry, a public
    // host must be listed too.
    if (blank_) return IsGlobalUnicast(*connected);
    const std::string name = LowerText(host);
    // Names match whole and without regard to case, so an entry does not cover its subdomains. A
    // listed name is accepted whatever address it connected to.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) { return Contains(r, *connected); });
}

bool IsGlobalUnicastAddress(std::string_view numeric) {
    const std::optional<std::vector<std::uint8_t>> address = ParseAddress(numeric);
    return address && IsGlobalUnicast(*address);
}

}  // namespace pellora
