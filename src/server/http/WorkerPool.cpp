#include "server/http/WorkerPool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace pellora {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Idler* idler : idle_) idler->Wake.notify_one();
    finished_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void WorkerPool::Post(Job job) {
    std::lock_guard lock(mutex_);
    ++running_;
    if (!idle_.empty()) {
        Idler* idler = idle_.back();
        idle_.pop_back();
        idler->Next = std::move(job);
        idler->Wake.notify_one();
        return;
    }
    if (threads_ < maxThreads_) {
        try {
            // Detached: a thread that ends after idling has no one to join it;
            // the destructor waits for the count instead.
            std::thread([this, first = std::move(job)]() mutable { Serve(std::move(first)); }).detach();
            ++threads_;
            return;
        } catch (const std::system_error&) {
            // The job waits for a running thread; with none at all the caller learns why.
            if (threads_ == 0) {
                --running_;
                throw;
            }
        }
    }
    queue_.push_back(std::move(job));
}

void WorkerPool::WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
}

void WorkerPool::Serve(Job job) {
    Idler self;
    std::unique_lock lock(mutex_, std::defer_lock);
    while (job) {
        std::function<void()> then = job();
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        // Listed before `then` runs, so that the job it lets in finds this thread.
        const bool listed = queue_.empty() && !stopping_;
        if (listed) idle_.push_back(&self);
        lock.unlock();
        if (then) then();
        then = nullptr;
        lock.lock();
        if (--running_ == 0) finished_.notify_all();
        if (!listed && !queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
        } else if (listed || !stopping_) {
            if (!listed) idle_.push_back(&self);
            job = WaitForJob(lock, self);
        }
        lock.unlock();
    }
    lock.lock();
    --threads_;
    // Notified under the lock: once it is released this thread touches nothing of the pool.
    finished_.notify_all();
}

WorkerPool::Job WorkerPool::WaitForJob(std::unique_lock<std::mutex>& lock, Idler& self) {
    self.Wake.wait_for(lock, idleLimit_, [&] { return self.Next || stopping_; });
    // Whoever handed over a job took this thread off the idle list already.
    const auto listed = std::find(idle_.begin(), idle_.end(), &self);
    if (listed != idle_.end()) idle_.erase(listed);
    return std::move(self.Next);
}

}  // namespace pellora
