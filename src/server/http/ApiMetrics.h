// What GET /metrics reports, in Prometheus's text format: requests by
// endpoint and status class, their durations, the bytes handed to mail
// servers, and what waits in the queue. Endpoints are named only from the
// daemon's own list, so no caller can add a label value of its choosing.
#pragma once

#include "common/InstallFolder.h"
#include "server/http/RequestLog.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace pellora {

// The upper bounds of the duration buckets, in seconds.
inline constexpr std::array<double, 10> kDurationBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class ApiMetrics {
public:
    // Counts one answered request.
    void Count(const RequestLogEntry& entry);
    // The metrics text; the queue of `home` is read for its gauges.
    std::string Render(const InstallFolder& home) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> requests_;  // (endpoint, status class)
    std::array<std::uint64_t, kDurationBuckets.size()> buckets_{};
    std::uint64_t count_ = 0;
    double seconds_ = 0;
};

// "POST /message/sendmailmssql" → "/message/sendmailmssql"; anything that is
// not an endpoint of the daemon → "other".
std::string EndpointLabel(const std::string& methodAndPath);

}  // namespace pellora
