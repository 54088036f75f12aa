// A bounded number of requests run at once; a bounded number of others may
// wait, first come first served, for a bounded time. Past that a request is
// told "busy" at once, so that a burst never piles up threads and memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace pellora {

class WorkerGate {
public:
    WorkerGate(int workers, int waiting, std::chrono::milliseconds wait);

    // A worker held for the lifetime of the object.
    class Slot {
    public:
        explicit Slot(WorkerGate* gate = nullptr) : gate_(gate) {}
        ~Slot();
        Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        WorkerGate* gate_;
    };

    // A held slot, or an empty one when the request is to be told "busy".
    Slot Acquire();

    int Workers() const { return workers_; }
    int Running() const;
    int Waiting() const;

private:
    void Release();

    const int workers_;
    const int waiting_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    int running_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::list<std::uint64_t> queue_;
};

}  // namespace pellora
