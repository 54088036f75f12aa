/*
 * Connections stand in a list ordered by deadline, and a map leads from each connection to its
 * list node, so that removing one needs no search. The mutex guards both and the stop flag. The
 * watcher thread sleeps until the front deadline, or until woken when the list is empty, and then
 * ends what has expired.
 */
#include "server/http/RequestDeadlines.h"

#include <sys/socket.h>

namespace pellora {

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit)
    : limit_(limit), watcher_([this] { Watch(); }) {}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void RequestDeadlines::Started(const void* connection, int fd) {
    std::lock_guard lock(mutex_);
    // A connection that is already timed keeps its first deadline; a second call does not extend
    // it.
    if (entries_.contains(connection)) return;
    const bool wasEmpty = byDeadline_.empty();
    byDeadline_.push_back({connection, fd, std::chrono::steady_clock::now() + limit_});
    entries_.emplace(connection, std::prev(byDeadline_.end()));
    // A watcher with earlier deadlines wakes for them anyway.
    if (wasEmpty) changed_.notify_all();
}

void RequestDeadlines::Delivered(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(connection);
    if (found == entries_.end()) return;
    byDeadline_.erase(found->second);
    entries_.erase(found);
}

void RequestDeadlines::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (byDeadline_.empty())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, byDeadline_.front().Deadline);
        EndExpired(std::chrono::steady_clock::now());
    }
}

// With the lock held, which Closed also takes: the socket is still open.
void RequestDeadlines::EndExpired(std::chrono::steady_clock::time_point now) {
    while (!byDeadline_.empty() && byDeadline_.front().Deadline <= now) {
        const Entry& entry = byDeadline_.front();
        ::shutdown(entry.Fd, SHUT_RDWR);
        // The map entry goes first: `entry` refers into the list node, which pop_front destroys.
        entries_.erase(entry.Connection);
        byDeadline_.pop_front();
    }
}

}  // namespace pellora
