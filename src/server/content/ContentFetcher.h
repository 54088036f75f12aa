// Reads a page or a resource for the content path: http and https through
// libcurl, file addresses from disk. A database caller chooses the address,
// so every hop of a redirect is checked against the hosts the settings open
// (on the address actually connected to), files only ever come from folders
// the administrator opened, and what is read is bounded in size and time.
#pragma once

#include "server/content/ContentHosts.h"

#include <cstdint>
#include <functional>
#include <string>

namespace pellora {

struct ContentLimits {
    std::uint64_t MaxBytes = std::uint64_t{16} << 20;  // MaxContentBytes
    long TimeoutSeconds = 30;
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
    // do not open, kErrorContentTooLarge past MaxBytes, kErrorContentFetch for
    // any other failure. The status of an HTTP answer is not examined.
    FetchedContent Get(const std::string& address, const ContentCredentials& credentials = {}) const;

    const ContentLimits& Limits() const { return limits_; }

private:
    FetchedContent GetFile(const std::string& address) const;
    FetchedContent GetHttp(const std::string& address, const ContentCredentials& credentials) const;

    ContentHosts hosts_;
    ContentFileCheck checkFile_;
    ContentLimits limits_;
};

// The address without a user name or password in it, for messages.
std::string AddressForDisplay(const std::string& address);

}  // namespace pellora
