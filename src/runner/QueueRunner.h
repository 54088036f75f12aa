// Delivering batches as the queue runner does: one batch by its ID, or every
// scheduled batch whose run time has come. Each run leaves one entry in the
// run log.
#pragma once

#include "common/InstallFolder.h"
#include "runner/RunLog.h"
#include "server/queue/QueueTimes.h"
#include "server/queue/ScheduleTask.h"

#include <string>
#include <vector>

namespace pellora {

// What pelrun exits with.
enum class RunStatus { Processed = 0, ProcessedWithErrors = 1, Failed = 2 };

struct BatchRunOutcome {
    RunLogEntry Entry;
    RunStatus Status;
};

// Delivers the batch and writes its entry; a log that cannot be written
// makes the run Failed (the entry's text stays the delivery's).
// `startRetry` registers the run of a retry the delivery leaves (see Queue).
BatchRunOutcome RunBatch(const InstallFolder& home, const std::string& batchId, std::string* logFailure = nullptr,
                         const BatchStarter& startRetry = {});

// Scheduled batches whose run time is not later than `now` and that carry no
// error (a failed batch waits for an explicit run), and batches whose failed
// task's retry time has come, in queue order.
std::vector<std::string> DueBatchIds(const InstallFolder& home, LocalTime now);

struct DueRun {
    std::string BatchId;
    BatchRunOutcome Outcome;
};

// Runs every due batch. One that another process delivered meanwhile, or
// whose queue stayed locked by a delivery under way, is left for it (or for
// the next call) without an entry.
std::vector<DueRun> RunDueBatches(const InstallFolder& home, const LocalClock& clock = LocalNow,
                                  const BatchStarter& startRetry = {});

}  // namespace pellora
