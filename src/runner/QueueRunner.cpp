/*
 * Delivers queued batches and turns each delivery, good or failed, into a run log entry with a
 * status. Deliver runs the queue and converts exceptions into a Failed outcome plus an error
 * number; Record then writes the entry. RunBatch records every outcome, while RunDueBatches lists
 * the due batches first and drops two kinds of failure before they reach Record.
 */
#include "runner/QueueRunner.h"

#include "common/Error.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"

#include <cstdint>

namespace pellora {
namespace {

struct Delivery {
    BatchRunOutcome Outcome;
    std::int32_t ErrorNumber = 0;  // of a failure
};

Delivery Deliver(const InstallFolder& home, const std::string& batchId, const BatchStarter& startRetry) {
    if (batchId.empty()) return {{PelrunErrorEntry("BatchID parameter not provided", batchId), RunStatus::Failed}};
    try {
        RunLogEntry entry = OutcomeEntry(batchId, Queue(home, LocalNow, startRetry).ProcessQueue(batchId));
        // Read from the entry before it is moved into the result below.
        const RunStatus status =
            entry.Type == RunLogType::Warning ? RunStatus::ProcessedWithErrors : RunStatus::Processed;
        return {{std::move(entry), status}};
    } catch (const PelloraError& e) {
        return {{PelrunErrorEntry(e.Description(), batchId), RunStatus::Failed}, e.Number()};
    } catch (const std::exception& e) {
        // -1 stands for a failure that brought no Pellora error number, so it stays apart from the
        // 0 of a success.
        return {{PelrunErrorEntry(e.what(), batchId), RunStatus::Failed}, -1};
    }
}

BatchRunOutcome Record(const InstallFolder& home, BatchRunOutcome outcome, std::string* logFailure) {
    try {
        RunLog::Of(home).Write(outcome.Entry);
    } catch (const std::exception& e) {
        if (logFailure) *logFailure = e.what();
        // Only the status changes: a batch delivered without errors still ends as Failed when its
        // entry cannot be written.
        outcome.Status = RunStatus::Failed;
    }
    return outcome;
}

}  // namespace

BatchRunOutcome RunBatch(const InstallFolder& home, const std::string& batchId, std::string* logFailure,
                         const BatchStarter& startRetry) {
    return Record(home, Deliver(home, batchId, startRetry).Outcome, logFailure);
}

std::vector<std::string> DueBatchIds(const InstallFolder& home, LocalTime now) {
    const std::unique_ptr<QueueStore> store = OpenQueueStore(home);
    std::vector<std::string> due;
    for (const BatchSummary& batch : ListQueue(*store)) {
        const bool scheduled = batch.RunTime && *batch.RunTime <= now && batch.Error.empty();
        // Unlike a scheduled run, a retry is due even when the batch carries an error.
        const bool retry = batch.RetryAt && *batch.RetryAt <= now;
        if (scheduled || retry) due.push_back(batch.Id);
    }
    return due;
}

std::vector<DueRun> RunDueBatches(const InstallFolder& home, const LocalClock& clock, const BatchStarter& startRetry) {
    std::vector<DueRun> runs;
    std::vector<std::string> due;
    try {
        // The clock is read once, so a batch that falls due during the runs waits for the next
        // call.
        due = DueBatchIds(home, clock());
    } catch (const PelloraError& e) {
        if (e.Number() == kErrorQueueLocked) return runs;  // a delivery under way; the next call looks again
        throw;
    }
    for (const std::string& id : due) {
        Delivery delivery = Deliver(home, id, startRetry);
        // Delivered by another process between the listing and the lock, or
        // the queue stayed locked by another delivery: no run of ours.
        if (delivery.ErrorNumber == kErrorNoSuchBatch || delivery.ErrorNumber == kErrorQueueLocked) continue;
        runs.push_back({id, Record(home, std::move(delivery.Outcome), nullptr)});
    }
    return runs;
}

}  // namespace pellora
