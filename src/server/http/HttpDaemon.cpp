#include "server/http/HttpDaemon.h"

#include "common/FileDescriptor.h"
#include "common/Guid.h"
#include "common/SharedLibrary.h"
#include "common/TextFile.h"
#include "common/TextTools.h"
#include "server/http/ApiErrors.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pellora {

struct HttpDaemon::Exchange {
    RequestLogEntry Log;
    HttpRequest Request;
    bool TooLarge = false;
    bool HandedOver = false;
    std::optional<HttpReply> Reply;  // written by the pool thread before it resumes the connection
    bool Answered = false;
    bool KeepsConnection = false;  // its answer leaves the connection open for the next request
};

namespace {

// libmicrohttpd, loaded when the daemon starts: no other command maps it nor
// the TLS libraries it pulls in.
struct LibMicroHttpd {
    SharedLibrary library{"libmicrohttpd.so.12"};
    decltype(&::MHD_add_response_header) MHD_add_response_header = library.Symbol<decltype(::MHD_add_response_header)>("MHD_add_response_header");
    decltype(&::MHD_create_response_from_buffer) MHD_create_response_from_buffer = library.Symbol<decltype(::MHD_create_response_from_buffer)>("MHD_create_response_from_buffer");
    decltype(&::MHD_destroy_response) MHD_destroy_response = library.Symbol<decltype(::MHD_destroy_response)>("MHD_destroy_response");
    decltype(&::MHD_get_connection_info) MHD_get_connection_info = library.Symbol<decltype(::MHD_get_connection_info)>("MHD_get_connection_info");
    decltype(&::MHD_get_daemon_info) MHD_get_daemon_info = library.Symbol<decltype(::MHD_get_daemon_info)>("MHD_get_daemon_info");
    decltype(&::MHD_is_feature_supported) MHD_is_feature_supported = library.Symbol<decltype(::MHD_is_feature_supported)>("MHD_is_feature_supported");
    decltype(&::MHD_lookup_connection_value) MHD_lookup_connection_value = library.Symbol<decltype(::MHD_lookup_connection_value)>("MHD_lookup_connection_value");
    decltype(&::MHD_queue_response) MHD_queue_response = library.Symbol<decltype(::MHD_queue_response)>("MHD_queue_response");
    decltype(&::MHD_quiesce_daemon) MHD_quiesce_daemon = library.Symbol<decltype(::MHD_quiesce_daemon)>("MHD_quiesce_daemon");
    decltype(&::MHD_resume_connection) MHD_resume_connection = library.Symbol<decltype(::MHD_resume_connection)>("MHD_resume_connection");
    decltype(&::MHD_start_daemon) MHD_start_daemon = library.Symbol<decltype(::MHD_start_daemon)>("MHD_start_daemon");
    decltype(&::MHD_stop_daemon) MHD_stop_daemon = library.Symbol<decltype(::MHD_stop_daemon)>("MHD_stop_daemon");
    decltype(&::MHD_suspend_connection) MHD_suspend_connection = library.Symbol<decltype(::MHD_suspend_connection)>("MHD_suspend_connection");
};

const LibMicroHttpd& MicroHttpd() {
    // Never unloaded: a daemon still stopping at exit keeps calling it.
    static const LibMicroHttpd* const library = new LibMicroHttpd;
    return *library;
}


constexpr int kPayloadTooLarge = 413;
constexpr int kInternalError = 500;
constexpr int kServiceUnavailable = 503;
// Connections beyond the workers and the waiting requests, so that extra
// callers still get a quick "busy" instead of waiting to be accepted, and
// callers that connect and stay silent do not shut the others out before
// their time runs out.
constexpr unsigned kSpareConnections = 256;
// Requests beyond the workers and the waiting ones are told "busy" at once,
// so their threads are soon free again.
constexpr unsigned kSpareThreads = 64;
// Reading requests is light; more polling threads only help TLS handshakes.
constexpr unsigned kMaxPollingThreads = 4;
// How long a stop waits for answers already made to be sent.
constexpr std::chrono::seconds kAnswerGrace{5};
// A pool thread that has had nothing to do for this long ends.
constexpr std::chrono::seconds kPoolIdleLimit{60};

// The idle kept connections have a share of their own on top, so that
// however many callers keep theirs, new ones find as many slots as before.
unsigned ConnectionLimit(const ServeSettings& settings) {
    return static_cast<unsigned>(settings.Workers + settings.Waiting + settings.KeepAliveConnections) +
           kSpareConnections;
}

KeepAliveLimits KeepAlive(const ServeSettings& settings) {
    return KeepAliveLimits{std::chrono::seconds(settings.KeepAliveSeconds), settings.KeepAliveRequests,
                           static_cast<std::size_t>(settings.KeepAliveConnections)};
}

// The library's own inactivity limit; the deadlines end a connection sooner.
int InactivitySeconds(const ServeSettings& settings) {
    return std::max(settings.RequestSeconds, settings.KeepAliveSeconds);
}

// Per listener (TCP and socket).
std::size_t PoolThreads(const ServeSettings& settings) {
    // With 4 workers and 16 waiting requests this gives 84; the constructor doubles it to 168,
    // because one pool serves both listeners.
    return static_cast<std::size_t>(settings.Workers + settings.Waiting) + kSpareThreads;
}

unsigned PollingThreads() {
    // hardware_concurrency may return 0 when the count is unknown, which the lower bound turns
    // into 1; a machine with 16 threads gets 4.
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPollingThreads);
}

// Going through Refusal also records the failure in the request's log entry, so the log line and
// the reply agree.
HttpReply Unexpected(const std::string& what, RequestLogEntry& log) {
    return ApiService::Refusal(
        ApiError(kInternalError, kApiErrorUnexpected, "Handle", "Unexpected failure: " + what), log);
}

[[noreturn]] void CannotListen(const std::string& where, const std::string& reason) {
    throw ApiError(kInternalError, kApiErrorServeSetting, "Start", "Pellora cannot listen on " + where + ": " + reason);
}

struct ResponseDeleter {
    void operator()(MHD_Response* response) const { MicroHttpd().MHD_destroy_response(response); }
};

sockaddr_un UnixAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // zero-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A socket file left by a daemon that was killed is removed; a live daemon's
// socket or any other kind of file is left alone and refused.
void RemoveStaleSocket(const fs::path& path) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is refused. If lstat fails nothing is removed, and bind reports whatever is
    // really in the way.
    if (::lstat(path.c_str(), &status) != 0) return;
    if (!S_ISSOCK(status.st_mode)) CannotListen(path.string(), "the path exists and is not a socket");
    FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = UnixAddress(path);
    // A socket file outlives its process, so its presence proves nothing; a connection that
    // succeeds shows that someone is listening. A leftover file has to go because bind fails on an
    // existing path.
    if (probe.Get() >= 0 && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        CannotListen(path.string(), "another daemon is listening there");
    ::unlink(path.c_str());
}

// Numbers and callback addresses travel in value, data pointers in pointer. A callback option uses
// both: the function in value, and in pointer the object handed back to it as its first argument.
MHD_OptionItem Option(MHD_OPTION option, intptr_t value, void* pointer = nullptr) {
    return MHD_OptionItem{option, value, pointer};
}

}  // namespace

struct HttpDaemon::Callbacks {
    static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char* /*version*/, const char* upload, size_t* uploadSize, void** context) {
        auto& daemon = *static_cast<HttpDaemon*>(self);
        auto* exchange = static_cast<Exchange*>(*context);
        // A null context marks the first call for a request, when only the headers are known.
        if (!exchange) {
            *context = exchange = daemon.Begin(url, method, connection);
            // A body declared too large is refused on its headers alone, before any of it is
            // collected.
            if (!daemon.DeclaresTooLarge(connection)) return MHD_YES;
            exchange->TooLarge = true;
            daemon.deadlines_.Delivered(connection);
            return daemon.Answer(connection, *exchange, daemon.TooLarge(*exchange)) ? MHD_YES : MHD_NO;
        }
        // Setting the size to zero tells the library that the whole piece was consumed; otherwise
        // it would offer the rest again.
        if (*uploadSize != 0) {
            daemon.Receive(*exchange, upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        // The whole request is in.
        daemon.deadlines_.Delivered(connection);
        if (exchange->Answered) return MHD_YES;
        if (exchange->TooLarge)
            return daemon.Answer(connection, *exchange, daemon.TooLarge(*exchange)) ? MHD_YES : MHD_NO;
        // The flag is set before the handover because afterwards the exchange belongs to the pool
        // thread. When HandOver returns false the reply is already there, and this same call goes
        // on to send it.
        if (!exchange->HandedOver) {
            exchange->HandedOver = true;
            // Called again once the pool has resumed the connection.
            if (daemon.HandOver(connection, *exchange)) return MHD_YES;
        }
        if (!exchange->Reply) return MHD_YES;
        return daemon.Answer(connection, *exchange, *exchange->Reply) ? MHD_YES : MHD_NO;
    }

    static void OnConnection(void* self, MHD_Connection* connection, void** /*socketContext*/,
                             MHD_ConnectionNotificationCode code) {
        ConnectionDeadlines& deadlines = static_cast<HttpDaemon*>(self)->deadlines_;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            deadlines.Closed(connection);
            return;
        }
        const MHD_ConnectionInfo* info = MicroHttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) deadlines.Started(connection, info->connect_fd);
    }

    static void OnCompleted(void* self, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode termination) {
        auto& daemon = *static_cast<HttpDaemon*>(self);
        auto* exchange = static_cast<Exchange*>(*context);
        *context = nullptr;
        if (!exchange) return;
        const bool delivered = termination == MHD_REQUEST_TERMINATED_COMPLETED_OK;
        if (delivered && exchange->KeepsConnection) daemon.deadlines_.Kept(connection);
        daemon.Finish(exchange, delivered);
    }

    static void OnLibraryMessage(void* self, const char* format, va_list arguments) {
        // vsnprintf cuts a message after 511 characters and still terminates it.
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        const std::string_view message = TrimEnd(text, kLineEnds);
        static_cast<HttpDaemon*>(self)->log_.Note("libmicrohttpd: " + std::string(message));
    }
};

void HttpDaemon::DaemonStopper::operator()(MHD_Daemon* daemon) const { MicroHttpd().MHD_stop_daemon(daemon); }

HttpDaemon::HttpDaemon(ApiService& service, ServeSettings settings, RequestLog& log)
    : service_(service),
      settings_(std::move(settings)),
      log_(log),
      deadlines_(std::chrono::seconds(settings_.RequestSeconds), KeepAlive(settings_)),
      pool_(2 * PoolThreads(settings_), std::chrono::duration_cast<std::chrono::milliseconds>(kPoolIdleLimit)) {}

// Stop has to run before the members are destroyed. The mutex, the condition variable and the pool
// are declared after the daemon handles and so are destroyed first, while callbacks on the
// library's threads could still use them.
HttpDaemon::~HttpDaemon() { Stop(); }

void HttpDaemon::Start() {
    // Port 0 is a value and still opens the listener, on a port the system picks; only a missing
    // port skips TCP.
    if (settings_.Port) StartTcp();
    if (!settings_.Socket.empty()) StartUnix();
    listening_ = true;
}

HttpDaemon::DaemonHandle HttpDaemon::StartDaemon(unsigned flags, const void* address, int listenSocket) {
    // The logger comes first so that the library reports every later option through it.
    std::vector<MHD_OptionItem> options{
        Option(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Callbacks::OnLibraryMessage), this),
        Option(MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(ConnectionLimit(settings_))),
        Option(MHD_OPTION_CONNECTION_TIMEOUT, InactivitySeconds(settings_)),
        Option(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::OnConnection), this),
        Option(MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(PollingThreads())),
        Option(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::OnCompleted), this),
    };
    if (address) options.push_back(Option(MHD_OPTION_SOCK_ADDR, 0, const_cast<void*>(address)));
    if (listenSocket >= 0) options.push_back(Option(MHD_OPTION_LISTEN_SOCKET, listenSocket));
    if (flags & MHD_USE_TLS) {
        options.push_back(Option(MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()));
        options.push_back(Option(MHD_OPTION_HTTPS_MEM_KEY, 0, certificateKey_.data()));
    }
    options.push_back(Option(MHD_OPTION_END, 0));
    // Suspending a connection frees its polling thread while the pool works;
    // the library's own wake-up channel brings a resumed one back at once.
    const unsigned allFlags =
        flags | MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    return DaemonHandle(MicroHttpd().MHD_start_daemon(allFlags, 0, nullptr, nullptr,
                                         &Callbacks::OnRequest, this,
                                         MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END));
}

void HttpDaemon::StartTcp() {
    const std::string where = "127.0.0.1:" + std::to_string(*settings_.Port);
    unsigned flags = 0;
    if (settings_.Tls()) {
        if (MicroHttpd().MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            CannotListen(where, "this libmicrohttpd was built without TLS");
        try {
            certificate_ = ReadWholeFile(settings_.Certificate);
            certificateKey_ = ReadWholeFile(settings_.CertificateKey);
        } catch (const std::exception& e) {
            CannotListen(where, e.what());
        }
        flags |= MHD_USE_TLS;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(*settings_.Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tcp_ = StartDaemon(flags, &address, -1);
    if (!tcp_) CannotListen(where, "the port is in use or cannot be opened");
}

void HttpDaemon::StartUnix() {
    const fs::path& path = settings_.Socket;
    RemoveStaleSocket(path);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = UnixAddress(path);
    if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        CannotListen(path.string(), std::strerror(errno));
    // Set only after bind has succeeded, so that StopListening removes only a socket file this
    // daemon made.
    socketCreated_ = true;
    // Reachable by the owner and its group (the database server's account
    // joins it); every request still needs its key.
    if (::chmod(path.c_str(), 0660) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0)
        CannotListen(path.string(), std::strerror(errno));
    unix_ = StartDaemon(0, nullptr, fd.Get());
    if (!unix_) CannotListen(path.string(), "libmicrohttpd refused the socket");
    // The running daemon uses the descriptor from here on. StopListening gets it back from
    // MHD_quiesce_daemon and closes it, so fd must let go of it now.
    fd.Release();
}

int HttpDaemon::Port() const {
    if (!tcp_) return 0;
    const MHD_DaemonInfo* info = MicroHttpd().MHD_get_daemon_info(tcp_.get(), MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

void HttpDaemon::StopListening() {
    if (!listening_) return;
    listening_ = false;
    // Idle kept connections would bring new requests past the stop.
    deadlines_.EndKeepAlive();
    for (const DaemonHandle* daemon : {&tcp_, &unix_}) {
        if (!*daemon) continue;
        const MHD_socket fd = MicroHttpd().MHD_quiesce_daemon(daemon->get());
        if (fd == MHD_INVALID_SOCKET) continue;
        // The library's thread may still be polling the socket, which keeps it
        // open past close(); shutdown stops it listening at once.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    if (socketCreated_) {
        ::unlink(settings_.Socket.c_str());
        socketCreated_ = false;
    }
}

bool HttpDaemon::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Counts requests whose headers have arrived, not connections, so a caller that connects and
    // sends nothing does not delay this.
    return idle_.wait_for(lock, timeout, [this] { return underWay_ == 0; });
}

int HttpDaemon::RequestsUnderWay() const {
    std::lock_guard lock(mutex_);
    return underWay_;
}

void HttpDaemon::Stop() {
    StopListening();
    {
        std::lock_guard lock(handOverMutex_);
        // HandOver checks the flag and posts under the same mutex. Once it is set here, every
        // accepted job is already in the pool and no later one can slip in behind the wait below.
        closing_ = true;
    }
    // The library must not be stopped while a connection waits suspended;
    // then the answers already made get a moment to go out.
    pool_.WaitUntilIdle();
    WaitUntilIdle(kAnswerGrace);
    // Ends the connections still open; the library reports their unfinished requests to
    // OnCompleted, so those are logged and counted too.
    tcp_.reset();
    unix_.reset();
}

HttpDaemon::Exchange* HttpDaemon::Begin(const char* url, const char* method, MHD_Connection* connection) {
    auto exchange = std::make_unique<Exchange>();
    exchange->Log.Guid = GenerateGUID();
    exchange->Request.Method = method ? method : "";
    exchange->Request.Path = url ? url : "";
    exchange->Log.Endpoint = exchange->Request.Method + " " + exchange->Request.Path;
    if (const char* authorization =
            MicroHttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION))
        exchange->Request.Authorization = authorization;
    deadlines_.RequestBegun(connection);
    std::lock_guard lock(mutex_);
    ++underWay_;
    return exchange.release();
}

bool HttpDaemon::DeclaresTooLarge(MHD_Connection* connection) const {
    const char* length = MicroHttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length) return false;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(length, length + std::strlen(length), bytes);
    return error == std::errc::result_out_of_range || (error == std::errc() && bytes > settings_.MaxBodyBytes);
}

void HttpDaemon::Receive(Exchange& exchange, const char* data, std::size_t size) const {
    if (exchange.TooLarge) return;
    // With a limit of 1000 and 900 bytes held, a piece of 200 would make 1100, so the request is
    // marked too large.
    if (exchange.Request.Body.size() + size > settings_.MaxBodyBytes) {
        // The rest is read and dropped, so that the caller still gets its answer.
        exchange.TooLarge = true;
        // Swapping with an empty string frees the memory, which clear() would normally keep.
        std::string().swap(exchange.Request.Body);
        return;
    }
    exchange.Request.Body.append(data, size);
}

bool HttpDaemon::HandOver(MHD_Connection* connection, Exchange& exchange) {
    std::lock_guard lock(handOverMutex_);
    if (closing_) {
        exchange.Reply = ApiService::Refusal(
            ApiError(kServiceUnavailable, kApiErrorBusy, "Acquire", "Pellora is stopping. Please try again later."),
            exchange.Log);
        return false;
    }
    MicroHttpd().MHD_suspend_connection(connection);
    try {
        pool_.Post([this, connection, &exchange] { return Handle(connection, exchange); });
        return true;
    } catch (const std::system_error& e) {
        exchange.Reply = Unexpected(std::string("no thread to handle the request: ") + e.what(), exchange.Log);
        MicroHttpd().MHD_resume_connection(connection);
        return false;
    }
}

std::function<void()> HttpDaemon::Handle(MHD_Connection* connection, Exchange& exchange) {
    try {
        exchange.Reply = service_.Handle(exchange.Request, exchange.Log);
    } catch (const std::exception& e) {
        exchange.Reply = Unexpected(e.what(), exchange.Log);
    }
    return [connection] { MicroHttpd().MHD_resume_connection(connection); };
}

HttpReply HttpDaemon::TooLarge(Exchange& exchange) const {
    return ApiService::Refusal(ApiError(kPayloadTooLarge, kApiErrorBodyTooLarge, "ReadRequest",
                                        "The request body is larger than " + std::to_string(settings_.MaxBodyBytes) +
                                            " bytes (setting ApiMaxBodyBytes of section ADMIN:Pellora)."),
                               exchange.Log);
}

bool HttpDaemon::Answer(MHD_Connection* connection, Exchange& exchange, const HttpReply& reply) const {
    exchange.Answered = true;
    exchange.Log.Status = reply.Status;
    std::unique_ptr<MHD_Response, ResponseDeleter> response(MicroHttpd().MHD_create_response_from_buffer(
        reply.Body.size(), const_cast<char*>(reply.Body.data()), MHD_RESPMEM_MUST_COPY));
    if (!response) return false;
    const bool typed = std::any_of(reply.Headers.begin(), reply.Headers.end(),
                                   [](const auto& header) { return header.first == MHD_HTTP_HEADER_CONTENT_TYPE; });
    if (!typed) MicroHttpd().MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MicroHttpd().MHD_add_response_header(response.get(), "X-Pellora-Request", exchange.Log.Guid.c_str());
    // A body refused unread is never followed by a request on the same connection.
    exchange.KeepsConnection = !exchange.TooLarge && deadlines_.MayKeep(connection);
    if (!exchange.KeepsConnection)
        MicroHttpd().MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto& [name, value] : reply.Headers)
        MicroHttpd().MHD_add_response_header(response.get(), name.c_str(), value.c_str());
    return MicroHttpd().MHD_queue_response(connection, static_cast<unsigned>(reply.Status), response.get()) == MHD_YES;
}

void HttpDaemon::Finish(Exchange* exchange, bool delivered) {
    const std::unique_ptr<Exchange> owned(exchange);
    if (!exchange->Answered)
        exchange->Log.Outcome = "connection closed before an answer";
    else if (!delivered)
        exchange->Log.Outcome += "; the answer could not be delivered";
    // Logging and counting come before the decrement, so when WaitUntilIdle reports idle the log
    // lines of all those requests have been handed to the log.
    log_.Write(exchange->Log);
    service_.Count(exchange->Log);
    {
        std::lock_guard lock(mutex_);
        --underWay_;
    }
    idle_.notify_all();
}

}  // namespace pellora
