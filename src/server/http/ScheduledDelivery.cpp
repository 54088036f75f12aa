/*
 * A single thread runs the due batches, sleeps until the next whole minute and repeats. The mutex
 * guards the stop flag and is released during a run, so the destructor can set the flag at once
 * and then waits in join for the run to end. RunDue logs failures instead of letting them end the
 * thread, and the next minute tries again.
 */
#include "server/http/ScheduledDelivery.h"

#include "common/Error.h"
#include "runner/QueueRunner.h"

#include <chrono>

namespace pellora {

ScheduledDelivery::ScheduledDelivery(InstallFolder home, RequestLog& log)
    : home_(std::move(home)), log_(log), thread_([this] { Loop(); }) {}

ScheduledDelivery::~ScheduledDelivery() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ScheduledDelivery::RunDue() {
    try {
        for (const DueRun& run : RunDueBatches(home_))
            log_.Note("scheduled batch " + run.BatchId + ": " + OneLine(run.Outcome.Entry.Text));
    } catch (const PelloraError& e) {
        log_.Note("scheduled batches not run: Error " + std::to_string(e.Number()) + ": " + e.Description());
    } catch (const std::exception& e) {
        log_.Note(std::string("scheduled batches not run: ") + e.what());
    }
}

void ScheduledDelivery::Loop() {
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        RunDue();
        lock.lock();
        // Batch run times are whole minutes: look again when the next one begins.
        const auto next = ceil<minutes>(system_clock::now() + milliseconds(1));
        // The added millisecond makes a pass ending exactly at 12:00:00.000 wait for 12:01. The
        // predicate is tested before sleeping, so a stop set during RunDue ends the loop without a
        // wait.
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace pellora
