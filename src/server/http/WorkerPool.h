// The long-lived threads that handle requests once they have been read. A
// thread per connection would be started and ended for every request, and
// the work run there would begin each time on an untouched stack and a cold
// allocator arena; the kernel's part of that costs more than the HTTP
// exchange itself. These threads are started when needed, up to a limit, and
// end after a while without work. The thread that went idle last gets the
// next job, so a steady load keeps reusing the same few warm threads and the
// ones a burst added can idle out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace pellora {

class WorkerPool {
public:
    WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
    // Lets the work already handed over finish, then waits for every thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A job does its work and returns what is to run once its thread counts
    // as idle again (for a request: resuming its connection, which lets the
    // caller send the next one and find this thread ready). Neither may raise.
    using Job = std::function<std::function<void()>()>;

    // Runs `job` on a pool thread. Raises std::system_error (and keeps
    // nothing) when no thread exists and none can be started.
    void Post(Job job);

    // Waits until every job posted so far has finished.
    void WaitUntilIdle();

    std::size_t Threads() const;

private:
    // An idle thread, waiting for the job handed to it.
    struct Idler {
        std::condition_variable Wake;
        Job Next;
    };

    void Serve(Job job);
    // The next job of a thread listed as idle; empty when it is to end.
    Job WaitForJob(std::unique_lock<std::mutex>& lock, Idler& self);

    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;        // a job or a thread has ended
    std::vector<Idler*> idle_;                // the last one went idle last
    std::deque<Job> queue_;                   // jobs that found every thread busy
    std::size_t threads_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace pellora
