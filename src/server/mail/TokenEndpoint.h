// One POST of a form to an OAuth 2.0 endpoint over verified HTTPS (libcurl)
// and its JSON answer (nlohmann-json). The form holds secrets: it is never
// logged, and its buffer is wiped once sent.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

struct EndpointOptions {
    std::filesystem::path CAFile;  // empty: the system's certificate store
    double TimeoutSeconds = 0;     // 0: 60 seconds
};

struct EndpointAnswer {
    long Status = 0;
    nlohmann::json Body;  // an object; empty when the answer was not JSON
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Throws TokenError when the endpoint cannot be reached, the TLS check fails,
// or the answer is not a JSON object.
EndpointAnswer PostForm(const std::string& url, const FormFields& fields, const EndpointOptions& options);

// The provider's refusal in words: its "error" and "error_description".
std::string DescribeRefusal(const std::string& url, const EndpointAnswer& answer);

// A text field of the answer, or empty.
std::string TextField(const nlohmann::json& body, const char* name);

}  // namespace pellora
