// Which hosts a content path may reach. The addresses come from a database
// caller, so by default only globally reachable unicast addresses are: not
// this machine, not a private or link-local network (cloud metadata services
// among them), not multicast; an administrator opens other hosts by name or
// address range in AllowedContentHosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

inline constexpr const char* kAllowedContentHostsKey = "AllowedContentHosts";

class ContentHosts {
public:
    // `setting`: host names, addresses or CIDR ranges separated by ","; blank
    // allows global unicast addresses only.
    // Raises kErrorContentRefused for an entry that is none of these.
    explicit ContentHosts(std::string_view setting);

    // Whether a connection to `address` (the numeric address actually
    // connected to) for the URL host `host` may be used.
    bool Allows(std::string_view host, std::string_view address) const;

private:
    struct Range {
        std::vector<std::uint8_t> Bytes;  // 4 or 16
        int PrefixBits = 0;
    };
    static bool Contains(const Range& range, const std::vector<std::uint8_t>& address);

    std::vector<std::string> names_;  // lower case
    std::vector<Range> ranges_;
    bool blank_ = true;
};

// Whether a numeric IPv4 or IPv6 address is global unicast: what a blank
// AllowedContentHosts opens. IPv4-mapped, -compatible, NAT64 and 6to4 forms
// are judged by the IPv4 address they carry.
bool IsGlobalUnicastAddress(std::string_view numeric);

}  // namespace pellora
