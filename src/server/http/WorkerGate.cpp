/*
 * Limits running requests with a counter and queues waiting ones by ticket, both under one mutex.
 * Acquire raises the counter and returns a Slot, whose destructor calls Release to lower it and
 * wake the waiters.
 */
#include "server/http/WorkerGate.h"

#include <algorithm>

namespace pellora {

WorkerGate::WorkerGate(int workers, int waiting, std::chrono::milliseconds wait)
    : workers_(workers), waiting_(waiting), wait_(wait) {}

WorkerGate::Slot::~Slot() {
    if (gate_) gate_->Release();
}

WorkerGate::Slot WorkerGate::Acquire() {
    std::unique_lock lock(mutex_);
    // A newcomer queues behind earlier waiters even when a worker is free.
    if (running_ < workers_ && queue_.empty()) {
        ++running_;
        return Slot(this);
    }
    if (static_cast<int>(queue_.size()) >= waiting_ || wait_.count() <= 0) return Slot();
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    const bool turn = freed_.wait_for(lock, wait_, [&] { return queue_.front() == ticket && running_ < workers_; });
    // The ticket goes after a timeout too; left at the front, it would block everyone behind it.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // Whoever is now first may be able to go as well.
    freed_.notify_all();
    if (!turn) return Slot();
    ++running_;
    return Slot(this);
}

void WorkerGate::Release() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    freed_.notify_all();
}

int WorkerGate::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int WorkerGate::Waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
}

}  // namespace pellora
