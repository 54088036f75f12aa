// The time each connection may take, and which connections stay open after
// their answer. A connection has the request time to deliver its whole first
// request (headers and body); without it, callers that connect and send
// nothing, or a byte now and then, would hold every connection the daemon
// allows while real requests wait. An answered connection may be kept for
// the next request within three limits: it stays idle for the keep-alive
// time at most (then has the request time for the rest of its next request
// once that request's headers are in), it carries a bounded number of
// requests, and no more than a bounded number are idle at once (past it the
// oldest idle one is closed), so idle connections never take the slots of
// new callers, and a connection never holds a worker while it waits.
// A thread of its own ends each connection past its time by shutting its
// socket down; the HTTP library then sees the connection end and closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pellora {

struct KeepAliveLimits {
    std::chrono::milliseconds Idle{0};  // 0: every answer closes its connection
    int Requests = 1;                   // on one connection; 1: every answer closes it
    std::size_t Connections = 0;        // idle kept ones at once; 0: none kept

    bool Enabled() const { return Idle.count() > 0 && Requests > 1 && Connections > 0; }
};

class ConnectionDeadlines {
public:
    ConnectionDeadlines(std::chrono::milliseconds requestLimit, KeepAliveLimits keepAlive);
    ~ConnectionDeadlines();
    ConnectionDeadlines(const ConnectionDeadlines&) = delete;
    ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

    // A connection accepted on socket `fd`; its time runs from now.
    void Started(const void* connection, int fd);
    // The headers of one of its requests are in: a kept connection has the
    // request time from now for the rest.
    void RequestBegun(const void* connection);
    // Its request is read (or answered at once); the time no longer runs.
    void Delivered(const void* connection);
    // Whether the answer to its current request may leave it open.
    bool MayKeep(const void* connection) const;
    // Its answer went out and it stays open: idle from now.
    void Kept(const void* connection);
    // Called before the socket is closed, so that it is never shut down
    // once its number may belong to another connection.
    void Closed(const void* connection);
    // No connection is kept from now on; the idle ones are ended at once.
    void EndKeepAlive();

private:
    enum class Phase { Reading, Handled, Idle, Ended };
    struct Timed {
        const void* Connection;
        std::chrono::steady_clock::time_point Deadline;
    };
    using TimedList = std::list<Timed>;  // each list has one limit, so it stays in order of deadline
    struct Tracked {
        int Fd;
        int Requests = 0;
        Phase State = Phase::Handled;  // untimed until Time puts it in a list
        TimedList::iterator Position{};
    };

    void Watch();
    void EndExpired(TimedList& list, std::chrono::steady_clock::time_point now);
    // With the lock held: out of its list, its time no longer runs.
    void Untime(Tracked& tracked);
    void Time(const void* connection, Tracked& tracked, Phase phase, std::chrono::milliseconds limit);
    void End(Tracked& tracked);

    const std::chrono::milliseconds requestLimit_;
    const KeepAliveLimits keepAlive_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TimedList reading_;
    TimedList idle_;
    std::unordered_map<const void*, Tracked> connections_;
    // When the watcher wakes next; max while it waits for a first deadline.
    std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::max();
    bool keeping_ = true;
    bool stopping_ = false;
    std::thread watcher_;  // last: it starts once everything it uses is there
};

}  // namespace pellora
