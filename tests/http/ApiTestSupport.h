// Shared pieces of the interface tests: an installation folder whose keys are
// written the way `pellora scramble` writes them, a small HTTP client on
// libcurl (TCP, HTTPS or a Unix socket), and the log read back line by line.
#pragma once

#include "common/Scrambler.h"
#include "support/TempFolder.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pellora::test {

inline constexpr const char* kApiTestKey = "{7B3E9A10-2C4D-4E5F-8A6B-1C2D3E4F5A6B}";
inline constexpr const char* kAdminApiKey = "admin-key-0123456789abcdef";
inline constexpr const char* kAlphaApiKey = "alpha-key-0123456789abcdef";

class ApiInstallation {
public:
    ApiInstallation() { folder_.WritePrivate("Pellora.key", std::string(kApiTestKey) + "\n"); }

    // "ApiKey=" + the key scrambled with this installation's key.
    static std::string KeyLine(const std::string& key) {
        return "ApiKey=" + EncryptString(key, kApiTestKey) + "\r\n";
    }
    void WriteSettings(const std::string& text) const { folder_.Write("Pellora.ini", text); }
    const std::filesystem::path& Root() const { return folder_.Path(); }
    const TempFolder& Folder() const { return folder_; }

private:
    TempFolder folder_;
};

struct HttpAnswer {
    long Status = 0;
    std::string Body;
    std::vector<std::string> Headers;  // "Name: value" lines
    CURLcode Transport = CURLE_OK;     // not CURLE_OK when no answer came

    nlohmann::json Json() const { return nlohmann::json::parse(Body); }
    std::optional<std::string> Header(const std::string& name) const;
    // The error number of a failure answer, 0 for anything else.
    int ErrorNumber() const;
};

struct HttpCall {
    std::string Method = "POST";
    std::string Path;
    std::string Body;
    std::optional<std::string> Authorization;  // the header's value
    bool Chunked = false;
    std::string UnixSocket;
    std::string CaFile;  // non-empty: https with this CA
};

HttpAnswer Call(int port, const HttpCall& call);

inline HttpCall Request(std::string method, std::string path, std::string body = {},
                        std::optional<std::string> authorization = {}) {
    HttpCall call;
    call.Method = std::move(method);
    call.Path = std::move(path);
    call.Body = std::move(body);
    call.Authorization = std::move(authorization);
    return call;
}

inline std::optional<std::string> Bearer(const std::string& key) { return "Bearer " + key; }

// Lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace pellora::test
