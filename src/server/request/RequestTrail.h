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
    std::uint64_t MessagesMailed = 0;       // how many there were
    // A merge's messages as they went out: their recipients, the first one's
    // subject and whether another had a different one.
    bool Merged = false;
    int MessagesMerged = 0;
    int RecipientsMerged = 0;
    std::string FirstMergedSubject;
    bool MergedSubjectsDiffer = false;
};

}  // namespace pellora
