#include "server/mail/TokenEndpoint.h"

#include "common/CurlHandles.h"
#include "common/TerminalText.h"
#include "common/WipeSecret.h"
#include "server/mail/TokenError.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellora {
namespace {

// An answer past this size is not a token: stop reading.
constexpr std::size_t kAnswerLimit = 1 << 20;

struct Reply {
    std::string body;
    bool tooLong = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    if (reply->body.size() + size * count > kAnswerLimit) {
        reply->tooLong = true;
        return 0;
    }
    reply->body.append(data, size * count);
    return size * count;
}

std::string Encoded(CURL* handle, const FormFields& fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        CurlText escaped(Curl().easy_escape(handle, value.c_str(), static_cast<int>(value.size())));
        if (!escaped) throw TokenError("Out of memory while preparing the token request.");
        form += (form.empty() ? "" : "&") + name + "=" + escaped.get();
        explicit_bzero(escaped.get(), std::strlen(escaped.get()));
    }
    return form;
}

// Wipes the form, which holds the client's secrets, however the request ends.
struct WipedText {
    std::string text;
    ~WipedText() { WipeSecretBuffer(text); }
};

}  // namespace

EndpointAnswer PostForm(const std::string& url, const FormFields& fields, const EndpointOptions& options) {
    CurlEasy handle(Curl().easy_init());
    if (!handle) throw TokenError("libcurl could not start an HTTPS request.");
    CURL* curl = handle.get();
    WipedText form{Encoded(curl, fields)};
    Reply reply;
    char errors[CURL_ERROR_SIZE] = {};
    CurlList headers(Curl().slist_append(nullptr, "Accept: application/json"));
    const long timeout = std::lround((options.TimeoutSeconds > 0 ? options.TimeoutSeconds : 60) * 1000);

    Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    Curl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // a secret is never sent on to another address
    Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.CAFile.empty()) Curl().easy_setopt(curl, CURLOPT_CAINFO, options.CAFile.c_str());
    Curl().easy_setopt(curl, CURLOPT_POSTFIELDS, form.text.c_str());
    Curl().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.text.size()));
    Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    Curl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    Curl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    const CURLcode result = Curl().easy_perform(curl);
    if (reply.tooLong) throw TokenError("The token endpoint " + url + " answered with more than 1 MiB.");
    if (result != CURLE_OK)
        throw TokenError("The token endpoint " + url + " could not be reached: " +
                         (errors[0] ? std::string(errors) : Curl().easy_strerror(result)) + ".");
    EndpointAnswer answer;
    Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
    answer.Body = nlohmann::json::parse(reply.body, nullptr, false);
    WipeSecret(reply.body);
    if (!answer.Body.is_object())
        throw TokenError("The token endpoint " + url + " answered HTTP " + std::to_string(answer.Status) +
                         " with something other than a JSON object.");
    return answer;
}

std::string TextField(const nlohmann::json& body, const char* name) {
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string DescribeRefusal(const std::string& url, const EndpointAnswer& answer) {
    const std::string error = TextField(answer.Body, "error");
    const std::string description = TextField(answer.Body, "error_description");
    std::string text = "The token endpoint " + url + " refused the request (HTTP " + std::to_string(answer.Status) + ")";
    if (!error.empty()) text += ": " + ForTerminal(error);
    if (!description.empty()) text += ": " + ForTerminal(description);
    return text + ".";
}

}  // namespace pellora
