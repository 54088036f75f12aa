// Reads a page or a resource for the content path: http and https through
// libcurl, file addresses from disk. A database caller chooses the address,
// so every address of every hop of a redirect is checked against the hosts
// the settings open before a socket is made for it, files only ever come
// from folders the administrator opened, and what is read is bounded: each
// fetch by MaxContentBytes, all of a request's fetches together by its
// message budget and its time-out.
#pragma once

#include "server/content/ContentHosts.h"
#include "server/format/OutputBudget.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace pellora {

struct ContentLimits {
    std::uint64_t MaxBytes = std::uint64_t{16} << 20;  // MaxContentBytes of one fetch; 0: no limit
    long TimeoutSeconds = 30;                          // the request's, for messages
    // Every fetch of the request ends by then.
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The request's budget, charged with every byte fetched; may be null.
    OutputBudget* Budget = nullptr;
};

struct ContentCredentials {
    std::string User;
    std::string Password;
};

// The real path of a file a request may read; raises otherwise.
using ContentFileCheck = std::function<std::string(const std::string& path)>;

struct FetchedContent {
    std::string Body;
    std::string ContentType;  // as the server declared it; empty for files
};

class ContentFetcher {
public:
    ContentFetcher(ContentHosts hosts, ContentFileCheck checkFile, ContentLimits limits);

    // GETs `address` ("http://", "https://" or "file://"). Raises
    // ContentRefused (50621, or 50600 for a file) for an address the settings
    // do not open, kErrorContentTooLarge past MaxBytes, the budget's
    // kErrorMessageTooLarge past what the request may still carry,
    // kErrorContentFetch past the deadline or for any other failure. The
    // status of an HTTP answer is not examined.
    FetchedContent Get(const std::string& address, const ContentCredentials& credentials = {}) const;

    const ContentLimits& Limits() const { return limits_; }

private:
    FetchedContent GetFile(const std::string& address) const;
    FetchedContent GetHttp(const std::string& address, const ContentCredentials& credentials) const;
    // The bytes this fetch may read, and which limit ends it.
    std::uint64_t AllowedBytes() const;
    [[noreturn]] void RaiseTooLarge(const std::string& address) const;
    long RemainingMilliseconds(const std::string& address) const;

    ContentHosts hosts_;
    ContentFileCheck checkFile_;
    ContentLimits limits_;
};

// The address without a user name or password in it, for messages.
std::string AddressForDisplay(const std::string& address);

}  // namespace pellora
