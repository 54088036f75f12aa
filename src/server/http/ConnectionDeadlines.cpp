/*
 * Keeps each timed connection in one of two lists, reading or idle, while a watcher thread shuts
 * down the sockets whose deadline has passed. A connection goes through Started, RequestBegun,
 * Delivered and, if it stays open, Kept, from where the next RequestBegun times it again. One
 * mutex guards the map, the lists and the flags. Ending a connection only shuts its socket down;
 * its entry stays until Closed removes it.
 */
#include "server/http/ConnectionDeadlines.h"

#include <algorithm>
#include <sys/socket.h>

namespace pellora {

ConnectionDeadlines::ConnectionDeadlines(std::chrono::milliseconds requestLimit, KeepAliveLimits keepAlive)
    : requestLimit_(requestLimit), keepAlive_(keepAlive), watcher_([this] { Watch(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the watcher cannot miss it between testing the flag and starting
        // to wait. The lock is released before the join because Watch needs it to finish.
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void ConnectionDeadlines::Started(const void* connection, int fd) {
    std::lock_guard lock(mutex_);
    // Entered as Handled, which is in no list, so Time finds nothing to remove. A connection
    // already known keeps its running deadline.
    const auto [found, added] = connections_.try_emplace(connection, Tracked{fd, 0, Phase::Handled, {}});
    if (added) Time(connection, found->second, Phase::Reading, requestLimit_);
}

void ConnectionDeadlines::RequestBegun(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    Tracked& tracked = found->second;
    ++tracked.Requests;
    // A first request's time runs from the accept, a kept connection's from its headers.
    if (tracked.State == Phase::Idle) Time(connection, tracked, Phase::Reading, requestLimit_);
}

void ConnectionDeadlines::Delivered(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    // Does nothing on a repeated call, or once the watcher has ended the connection.
    if (found == connections_.end() || found->second.State != Phase::Reading) return;
    Untime(found->second);
    found->second.State = Phase::Handled;
}

bool ConnectionDeadlines::MayKeep(const void* connection) const {
    std::lock_guard lock(mutex_);
    if (!keeping_ || !keepAlive_.Enabled()) return false;
    const auto found = connections_.find(connection);
    // With a limit of 3, the answers to requests 1 and 2 may keep the connection, and the answer
    // to request 3 closes it.
    return found != connections_.end() && found->second.State == Phase::Handled &&
           found->second.Requests < keepAlive_.Requests;
}

void ConnectionDeadlines::Kept(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end() || found->second.State == Phase::Ended) return;
    if (!keeping_) {
        // The stop came between the answer and its end.
        End(found->second);
        return;
    }
    // Goes to the back of the list, so the front is the longest idle. With room for 2, a third
    // idle connection ends the first.
    Time(connection, found->second, Phase::Idle, keepAlive_.Idle);
    // The oldest idle one makes room: idle connections never grow past their share.
    while (idle_.size() > keepAlive_.Connections) End(connections_.at(idle_.front().Connection));
}

void ConnectionDeadlines::Closed(const void* connection) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    // Must come before the erase: an entry left in a list would make a later connections_.at()
    // throw.
    Untime(found->second);
    connections_.erase(found);
}

void ConnectionDeadlines::EndKeepAlive() {
    std::lock_guard lock(mutex_);
    keeping_ = false;
    while (!idle_.empty()) End(connections_.at(idle_.front().Connection));
}

void ConnectionDeadlines::Untime(Tracked& tracked) {
    if (tracked.State == Phase::Reading) reading_.erase(tracked.Position);
    if (tracked.State == Phase::Idle) idle_.erase(tracked.Position);
}

void ConnectionDeadlines::Time(const void* connection, Tracked& tracked, Phase phase,
                               std::chrono::milliseconds limit) {
    Untime(tracked);
    TimedList& list = phase == Phase::Idle ? idle_ : reading_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    list.push_back({connection, deadline});
    tracked.Position = std::prev(list.end());
    tracked.State = phase;
    // A watcher waking sooner finds the new deadline then: a kept connection
    // moves between the lists twice a request, which must not wake it each time.
    if (deadline < wakeAt_) changed_.notify_all();
}

// With the lock held, which Closed also takes: the socket is still open.
void ConnectionDeadlines::End(Tracked& tracked) {
    // Untime looks at State to find the list, so it has to run before State changes.
    Untime(tracked);
    // No method times an Ended connection again; it only waits for Closed.
    tracked.State = Phase::Ended;
    ::shutdown(tracked.Fd, SHUT_RDWR);
}

void ConnectionDeadlines::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wakeAt_ = std::chrono::steady_clock::time_point::max();
        if (!reading_.empty()) wakeAt_ = reading_.front().Deadline;
        if (!idle_.empty()) wakeAt_ = std::min(wakeAt_, idle_.front().Deadline);
        if (wakeAt_ == std::chrono::steady_clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, wakeAt_);
        // An early or spurious wake does no harm: only deadlines already reached are ended, and
        // the loop works out wakeAt_ afresh.
        const auto now = std::chrono::steady_clock::now();
        EndExpired(reading_, now);
        EndExpired(idle_, now);
    }
}

// The front has the earliest deadline, so the loop can stop at the first one still running. End
// removes the front entry, which moves the loop on.
void ConnectionDeadlines::EndExpired(TimedList& list, std::chrono::steady_clock::time_point now) {
    while (!list.empty() && list.front().Deadline <= now) End(connections_.at(list.front().Connection));
}

}  // namespace pellora
