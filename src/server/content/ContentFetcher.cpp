/*
 * Fetches one address for a request, from disk or over HTTP, within limits that several fetches
 * share. Get picks the way by scheme. GetFile decodes the path, passes it to the caller's file
 * check and reads what the check returns; GetHttp runs a libcurl transfer whose callbacks check
 * each peer address and count the body. Both ask AllowedBytes for their limit beforehand and
 * charge the budget after a complete read, so each fetch leaves less for the next. The callbacks
 * can only hand libcurl an error code, so they note the reason in Transfer, where GetHttp looks it
 * up afterwards.
 */
#include "server/content/ContentFetcher.h"

#include "common/CurlHandles.h"
#include "common/FileDescriptor.h"
#include "common/TextCase.h"
#include "server/content/ContentErrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace pellora {
namespace {

// A long because curl_easy_setopt reads this option as one from its variable arguments. The sixth
// redirect ends the fetch, and the message quotes the same constant.
constexpr long kMaxRedirects = 5;

std::string Source() { return ServerSource("Utilities", "ContentFetcher"); }

// "%2F" and the like decoded; a NUL or a malformed escape refuses the path.
std::string DecodedPath(const std::string& address, std::string_view encoded) {
    // Decodes once only: "%41" becomes "A", while "%2541" becomes "%41" and stays so. An escape
    // cut off by the end, such as "%4", is refused, as is "%00", which would end the path early in
    // open().
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= encoded.size() || std::sscanf(std::string(encoded.substr(i + 1, 2)).c_str(), "%2x", &value) != 1 ||
            value == 0)
            throw ContentRefused(kErrorContentRefused, Source(), AddressForDisplay(address) + " is not a valid file address.");
        path += static_cast<char>(value);
        i += 2;
    }
    return path;
}

// The host of the URL a transfer is on now (after redirects).
std::string CurrentHost(CURL* handle) {
    // This text belongs to the libcurl handle and must not be freed, whereas the host fetched
    // below is a copy the caller has to free. If any step fails the host comes back empty, and the
    // hosts check then runs with an empty name.
    char* url = nullptr;
    if (Curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(Curl().url());
    if (!parsed || Curl().url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
    char* host = nullptr;
    if (Curl().url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
    std::unique_ptr<char, CurlTextDeleter> owned(host);
    return owned.get();
}

// The numeric form of the address a socket is about to be made for.
std::string NumericAddress(const curl_sockaddr& address) {
    // Family and length are both tested before the cast, so a shorter structure is not read as a
    // larger one. Other families give an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.addr);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
    } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

// State of one HTTP transfer, shared by GetHttp and the two callbacks through their user pointer.
// It lives on GetHttp's stack and so outlasts easy_perform; Handle and Hosts are borrowed.
struct Transfer {
    CURL* Handle = nullptr;
    const ContentHosts* Hosts = nullptr;
    std::uint64_t MaxBytes = 0;
    std::string Body;
    bool OverLimit = false;
    bool Refused = false;  // an address the hosts do not allow
    std::string RefusedHost;
    std::string RefusedAddress;

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        // A body may reach the limit exactly: with a limit of 100 and 90 bytes held, 10 more are
        // taken, but a block of 11 is dropped whole and ends the transfer.
        if (transfer->Body.size() + bytes > transfer->MaxBytes) {
            transfer->OverLimit = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer->Body.append(data, bytes);
        return bytes;
    }

    // Called for every address of every hop before a socket exists for it:
    // a refused address is never sent a single packet, whether or not
    // anything listens there.
    static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* transfer = static_cast<Transfer*>(user);
        const std::string numeric = NumericAddress(*address);
        const std::string host = CurrentHost(transfer->Handle);
        // Judges the host name together with the address actually about to be used, not one looked
        // up separately, so a name that resolves differently later is judged again.
        if (!transfer->Hosts->Allows(host, numeric)) {
            transfer->Refused = true;
            transfer->RefusedHost = host;
            transfer->RefusedAddress = numeric.empty() ? "an address of another family" : numeric;
            // libcurl treats this as a failed connection and may go on to the host's next address,
            // so Refused alone does not mean that the fetch failed.
            return CURL_SOCKET_BAD;
        }
        // Close-on-exec keeps the socket out of programs the process starts meanwhile.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

}  // namespace

std::string AddressForDisplay(const std::string& address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string::npos) return address;
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = address.find_first_of("/?#", hostStart);
    const std::size_t at = address.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) return address;
    return address.substr(0, hostStart) + address.substr(at + 1);
}

// The budget behind limits is a borrowed pointer and must outlive the fetcher.
ContentFetcher::ContentFetcher(ContentHosts hosts, ContentFileCheck checkFile, ContentLimits limits)
    : hosts_(std::move(hosts)), checkFile_(std::move(checkFile)), limits_(limits) {}

FetchedContent ContentFetcher::Get(const std::string& address, const ContentCredentials& credentials) const {
    // Must come first: libcurl gets the address as a C string and would stop at the NUL, fetching
    // something other than the text examined here.
    if (address.find('\0') != std::string::npos)
        throw ContentRefused(kErrorContentRefused, Source(), "An address holds a NUL character.");
    if (StartsWithIgnoreCase(address, "file://")) return GetFile(address);
    if (StartsWithIgnoreCase(address, "http://") || StartsWithIgnoreCase(address, "https://"))
        return GetHttp(address, credentials);
    throw ContentRefused(kErrorContentRefused, Source(),
                         AddressForDisplay(address) + " is neither an http, https nor file address.");
}

FetchedContent ContentFetcher::GetFile(const std::string& address) const {
    std::string_view rest = std::string_view(address).substr(7);
    // file:///path and file://localhost/path name this machine; a share (file:////server) is not a Linux path.
    if (StartsWithIgnoreCase(rest, "localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with("/") || rest.starts_with("//"))
        throw ContentRefused(kErrorContentRefused, Source(),
                             AddressForDisplay(address) + " does not name a file on this server.");
    // Decoding comes before the check, so the check sees ".." even where the address spelled it
    // "%2e%2e". From here on the path the check returned is used, not the one asked for.
    const std::string checked = checkFile_(DecodedPath(address, rest));
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps
    // a terminal from becoming the controlling one; the fstat below then refuses both.
    const FileDescriptor file(::open(checked.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.Valid())
        throw PelloraError(kErrorContentFetch, Source(),
                           "The file " + checked + " could not be read: " + std::strerror(errno) + ".");
    const int fd = file.Get();
    struct stat info {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw PelloraError(kErrorContentFetch, Source(), "The file " + checked + " is not a regular file.");
    if (static_cast<std::uint64_t>(info.st_size) > AllowedBytes()) RaiseTooLarge(address);
    FetchedContent content;
    content.Body.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // One read may return less than asked for, and a signal may interrupt it, hence the loop. A
    // file that shrinks meanwhile ends it early and the body is cut to what was read; bytes added
    // after the fstat are not read.
    while (done < content.Body.size()) {
        const ssize_t got = ::read(fd, content.Body.data() + done, content.Body.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            throw PelloraError(kErrorContentFetch, Source(),
                               "The file " + checked + " could not be read: " + std::strerror(errno) + ".");
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    content.Body.resize(done);
    if (limits_.Budget) limits_.Budget->Charge(content.Body.size());
    return content;
}

// The smaller of the fetch's own limit and what the budget has left: 16 MiB against 4 MiB left
// gives 4 MiB. It has to be asked anew for each fetch, as the budget shrinks.
std::uint64_t ContentFetcher::AllowedBytes() const {
    std::uint64_t allowed = limits_.MaxBytes > 0 ? limits_.MaxBytes : std::numeric_limits<std::uint64_t>::max();
    if (limits_.Budget) allowed = std::min(allowed, limits_.Budget->RemainingBytes());
    return allowed;
}

// Has to pick the same limit that AllowedBytes picked. With both equal, MaxContentBytes is the one
// named.
void ContentFetcher::RaiseTooLarge(const std::string& address) const {
    // Past the request's budget, the budget says so in its own words.
    if (limits_.Budget && (limits_.MaxBytes == 0 || limits_.Budget->RemainingBytes() < limits_.MaxBytes))
        limits_.Budget->RaiseTooLarge();
    throw PelloraError(kErrorContentTooLarge, Source(),
                       AddressForDisplay(address) + " is larger than the limit of " + std::to_string(limits_.MaxBytes) +
                           " bytes (MaxContentBytes).");
}

long ContentFetcher::RemainingMilliseconds(const std::string& address) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Deadline -
                                                                            std::chrono::steady_clock::now());
    // Zero must not get through, since libcurl takes a time-out of 0 as none at all. The cast
    // rounds down, so less than a millisecond left counts as used up.
    if (left.count() <= 0)
        throw PelloraError(kErrorContentFetch, Source(),
                           AddressForDisplay(address) + " was not fetched: the fetches of this request took their "
                                                        "whole time-out of " +
                               std::to_string(limits_.TimeoutSeconds) + " seconds.");
    return static_cast<long>(std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<long>::max()));
}

FetchedContent ContentFetcher::GetHttp(const std::string& address, const ContentCredentials& credentials) const {
    std::unique_ptr<CURL, CurlEasyDeleter> handle(Curl().easy_init());
    if (!handle) throw PelloraError(kErrorContentFetch, Source(), "libcurl could not start a transfer.");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.Handle = h;
    transfer.Hosts = &hosts_;
    transfer.MaxBytes = AllowedBytes();
    const long timeout = RemainingMilliseconds(address);
    char errors[CURL_ERROR_SIZE] = {};
    Curl().easy_setopt(h, CURLOPT_URL, address.c_str());
    Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps a redirect from leading to a file address, which would go round checkFile_.
    Curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its time-outs, which does not go well with several
    // threads.
    Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(h, CURLOPT_NOPROXY, "*");  // the check must see the real peer
    Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    Curl().easy_setopt(h, CURLOPT_USERAGENT, "Pellora/" PELLORA_VERSION);
    // The empty string offers every encoding libcurl was built with. Bodies reach OnWrite already
    // unpacked, so the limit counts unpacked bytes.
    Curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Lets libcurl stop early when the server declares a larger size. It is only a shortcut:
    // libcurl reads 0 as no limit, and a size may go undeclared, so the count in OnWrite is what
    // holds. A limit too large for curl_off_t would turn negative in the cast and is not passed.
    if (transfer.MaxBytes < static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        Curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.MaxBytes));
    Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    Curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
    if (!credentials.User.empty()) {
        // libcurl never sends them on to another host of a redirect.
        Curl().easy_setopt(h, CURLOPT_USERNAME, credentials.User.c_str());
        Curl().easy_setopt(h, CURLOPT_PASSWORD, credentials.Password.c_str());
        // Lets libcurl choose among the methods the server offers, which can cost an extra round
        // trip.
        Curl().easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    const CURLcode result = Curl().easy_perform(h);
    // Tested before the other outcomes, because libcurl itself reports a refused address as a mere
    // connection failure. A transfer that succeeded through another, allowed address passes.
    if (result != CURLE_OK && transfer.Refused)
        throw ContentRefused(kErrorContentRefused, Source(),
                             AddressForDisplay(address) + " leads to " + transfer.RefusedHost + " (" +
                                 transfer.RefusedAddress +
                                 "), which the setting AllowedContentHosts does not open to requests.");
    // OverLimit comes from OnWrite, the libcurl code from the declared size; both end in the same
    // message.
    if (transfer.OverLimit || result == CURLE_FILESIZE_EXCEEDED) RaiseTooLarge(address);
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw PelloraError(kErrorContentFetch, Source(),
                           AddressForDisplay(address) + " could not be fetched within the request's time-out of " +
                               std::to_string(limits_.TimeoutSeconds) + " seconds for all of its fetches.");
    if (result == CURLE_TOO_MANY_REDIRECTS)
        throw PelloraError(kErrorContentFetch, Source(),
                           AddressForDisplay(address) + " redirects more than " + std::to_string(kMaxRedirects) +
                               " times.");
    if (result != CURLE_OK)
        throw PelloraError(kErrorContentFetch, Source(),
                           AddressForDisplay(address) + " could not be fetched: " +
                               (errors[0] ? std::string(errors) : Curl().easy_strerror(result)) + ".");
    FetchedContent content;
    content.Body = std::move(transfer.Body);
    // Reached only by a completed transfer, so a failed one charges nothing to the budget.
    if (limits_.Budget) limits_.Budget->Charge(content.Body.size());
    char* type = nullptr;
    // The pointer belongs to the handle and is null when the server sent no type, so it is tested
    // and copied before the handle goes.
    if (Curl().easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) content.ContentType = type;
    return content;
}

}  // namespace pellora
