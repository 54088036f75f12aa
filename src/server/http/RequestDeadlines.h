// The time a connection has to deliver its whole request (headers and body).
// Without it, callers that connect and send nothing, or a byte now and then,
// would hold every connection the daemon allows while real requests wait.
// A thread of its own ends each connection past its time by shutting its
// socket down; the HTTP library then sees the connection end and closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pellora {

class RequestDeadlines {
public:
    explicit RequestDeadlines(std::chrono::milliseconds limit);
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;

    // A connection accepted on socket `fd`; its time runs from now.
    void Started(const void* connection, int fd);
    // Its request is read (or answered at once); the time no longer runs.
    void Delivered(const void* connection);
    // Called before the socket is closed, so that it is never shut down
    // once its number may belong to another connection.
    void Closed(const void* connection) { Delivered(connection); }

private:
    struct Entry {
        const void* Connection;
        int Fd;
        std::chrono::steady_clock::time_point Deadline;
    };

    void Watch();
    void EndExpired(std::chrono::steady_clock::time_point now);

    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> byDeadline_;  // every deadline is the start plus one limit, so this stays in order
    std::unordered_map<const void*, std::list<Entry>::iterator> entries_;
    bool stopping_ = false;
    std::thread watcher_;  // last: it starts once everything it uses is there
};

}  // namespace pellora
