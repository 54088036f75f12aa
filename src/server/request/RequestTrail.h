// What one request leaves behind as it runs, kept apart from the stages so that
// the failure handler can name the step under way and remove what was written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct RequestTrail {
    std::string Guid;                       // names Temp/<GUID>; empty until generated
    std::string Step;                       // the step marker every failure ends with
    std::vector<std::string> InlineImages;  // files written for inline images, in order
    std::size_t EmbeddedResources = 0;      // fetched for the body, against the request's limit
    // Every fetch of the content path and of "@embed(" ends by then; set by the first.
    std::optional<std::chrono::steady_clock::time_point> FetchDeadline;
    std::string Result;                     // how it ended, for the history; empty until it has
    std::uint64_t BytesMailed = 0;          // the size of the messages handed to mail servers
};

}  // namespace pellora
