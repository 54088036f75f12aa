// Which hosts a content path may reach. The addresses come from a database
// caller, so by default nothing on this machine or its link-local network
// (the cloud metadata address among them) is reachable; an administrator
// opens hosts by name or address range in AllowedContentHosts.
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
    // allows any host but loopback, link-local and unspecified addresses.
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

}  // namespace pellora
