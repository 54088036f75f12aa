// The HTTP side of the daemon, on libmicrohttpd: a listener on 127.0.0.1
// (HTTPS when a certificate is set) and optionally one on a Unix socket, the
// library's few polling threads reading requests (bodies up to their limit),
// each complete request handled on a worker pool thread while its connection
// waits suspended, answered connections kept for the caller's next request
// within the keep-alive limits, one log line per request, and a stop that
// lets the requests under way finish.
#pragma once

#include "server/http/ApiService.h"
#include "server/http/ConnectionDeadlines.h"
#include "server/http/RequestLog.h"
#include "server/http/ServeSettings.h"
#include "server/http/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace pellora {

class HttpDaemon {
public:
    HttpDaemon(ApiService& service, ServeSettings settings, RequestLog& log);
    ~HttpDaemon();
    HttpDaemon(const HttpDaemon&) = delete;
    HttpDaemon& operator=(const HttpDaemon&) = delete;

    // Opens the listeners; raises ApiError 50907 when one cannot be opened.
    void Start();

    // The TCP port in use (the chosen one when the setting was 0); 0 without TCP.
    int Port() const;

    // Closes the listeners and the idle kept connections: new connections are
    // refused, the requests under way go on and their answers close theirs.
    void StopListening();
    // Whether every request that was accepted has been answered within `timeout`.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    int RequestsUnderWay() const;
    // Stops listening, lets the requests being handled finish and their
    // answers go out (for a few seconds), then ends every connection. After
    // WaitUntilIdle, nothing is left to wait for.
    void Stop();

    struct Exchange;
    struct DaemonStopper {
        void operator()(MHD_Daemon* daemon) const;
    };

private:
    // The library's callbacks, with its exact signatures, in the source file.
    struct Callbacks;
    friend struct Callbacks;

    using DaemonHandle = std::unique_ptr<MHD_Daemon, DaemonStopper>;

    DaemonHandle StartDaemon(unsigned flags, const void* address, int listenSocket);
    void StartTcp();
    void StartUnix();

    Exchange* Begin(const char* url, const char* method, MHD_Connection* connection);
    void Receive(Exchange& exchange, const char* data, std::size_t size) const;
    bool DeclaresTooLarge(MHD_Connection* connection) const;
    // Suspends the connection and hands the request to the pool, which resumes
    // it with the reply; false when the reply was made at once instead.
    bool HandOver(MHD_Connection* connection, Exchange& exchange);
    // The pool's job: the reply, then what resumes the connection.
    std::function<void()> Handle(MHD_Connection* connection, Exchange& exchange);
    bool Answer(MHD_Connection* connection, Exchange& exchange, const HttpReply& reply) const;
    HttpReply TooLarge(Exchange& exchange) const;
    void Finish(Exchange* exchange, bool delivered);

    ApiService& service_;
    ServeSettings settings_;
    RequestLog& log_;
    std::string certificate_;
    std::string certificateKey_;
    ConnectionDeadlines deadlines_;  // before the listeners, whose connections it watches
    DaemonHandle tcp_;
    DaemonHandle unix_;
    bool socketCreated_ = false;
    bool listening_ = false;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int underWay_ = 0;

    // Guards `closing_` alone, never held by a callback that the library
    // calls with its own locks held.
    std::mutex handOverMutex_;
    bool closing_ = false;  // no more requests go to the pool
    WorkerPool pool_;
};

}  // namespace pellora
