/*
 * Performs one HTTP request per call through libcurl and gives back what came in as plain values
 * the tests can compare. Call builds a fresh handle, points libcurl's callbacks at the answer
 * being filled, and runs the transfer to its end, so body and header lines are complete when it
 * returns. The answer's own methods then search those header lines and parse the body on demand.
 * No state is shared between calls, which lets tests call from several threads at once.
 */
#include "http/ApiTestSupport.h"

#include <algorithm>
#include <cctype>

namespace pellora::test {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The blank line that ends a header block is empty once its line end is gone and is dropped.
    // The status line is kept like a header.
    if (!line.empty()) static_cast<std::vector<std::string>*>(user)->push_back(line);
    return size * count;
}

struct ChunkedSource {
    const std::string* Body;
    std::size_t Offset = 0;
};

// Hands the body out in pieces of at most 100 bytes, without a length.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto& source = *static_cast<ChunkedSource*>(user);
    // A body of 250 bytes goes out as 100, 100 and 50; the next call returns 0, which tells
    // libcurl that the upload is complete.
    const std::size_t piece = std::min({size * count, std::size_t{100}, source.Body->size() - source.Offset});
    std::copy_n(source.Body->data() + source.Offset, piece, buffer);
    source.Offset += piece;
    return piece;
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(const std::string& name) const {
    for (const std::string& line : Headers) {
        const auto colon = line.find(':');
        // Requiring the colon right after the name's length also keeps the comparison below inside
        // the line. For "Content-Type" it must stand at index 12; a status line without a colon is
        // skipped.
        if (colon == std::string::npos || colon != name.size()) continue;
        if (!std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return std::nullopt;
}

int HttpAnswer::ErrorNumber() const {
    // With exceptions switched off, text that is not JSON parses to a discarded value, which is no
    // object and so yields 0.
    const nlohmann::json body = nlohmann::json::parse(Body, nullptr, false);
    if (!body.is_object() || !body.contains("error")) return 0;
    return body["error"]["number"].get<int>();
}

HttpAnswer Call(int port, const HttpCall& call) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    HttpAnswer answer;
    const std::string url =
        (call.CaFile.empty() ? "http://" : "https://") + std::string(call.UnixSocket.empty() ? "127.0.0.1" : "localhost") +
        (call.UnixSocket.empty() ? ":" + std::to_string(port) : "") + call.Path;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, call.Method.c_str());
    if (!call.UnixSocket.empty()) curl_easy_setopt(handle.get(), CURLOPT_UNIX_SOCKET_PATH, call.UnixSocket.c_str());
    if (!call.CaFile.empty()) curl_easy_setopt(handle.get(), CURLOPT_CAINFO, call.CaFile.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        // Appending returns the list's head, so ownership is released first; otherwise reset would
        // free the list just extended.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    addHeader("Content-Type: application/json");
    if (call.Authorization) addHeader("Authorization: " + *call.Authorization);
    ChunkedSource source{&call.Body};
    if (call.Method == "POST") {
        if (call.Chunked) {
            addHeader("Transfer-Encoding: chunked");
            curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
            curl_easy_setopt(handle.get(), CURLOPT_READFUNCTION, &OnRead);
            curl_easy_setopt(handle.get(), CURLOPT_READDATA, &source);
        } else {
            // libcurl keeps only the pointer here, so the caller's body must outlive the transfer.
            // The explicit size lets it hold zero bytes.
            curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, call.Body.c_str());
            curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(call.Body.size()));
        }
    }
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.Body);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &answer.Headers);
    answer.Transport = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace pellora::test
