// Adding one queued unit to the queue: batches by run time, tasks by
// recipient, title and sender, units by request.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"
#include "server/queue/QueueTimes.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellora {

// When a batch runs: at a time (its ID is the time's BatchId), or only when
// asked for by its name.
struct BatchRun {
    std::optional<LocalTime> RunTime;
    std::string Name;  // used when RunTime is empty

    static BatchRun At(LocalTime time) { return {time, {}}; }
    static BatchRun Named(std::string name) { return {std::nullopt, std::move(name)}; }
    std::string Id() const { return RunTime ? BatchId(*RunTime) : Name; }
};

// What a queued request says of its mail, the same for each recipient.
struct QueuedMail {
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string MessageFormat;
    std::string Subject;
    std::string FromAddress;
    std::string SqlServer;
    std::string ReplyTo;
    std::string ExceptionMode;
};

// One recipient's unit of a queued request.
struct QueuedUnit : QueuedMail {
    std::string Guid;
    std::string Title;
    std::string Body;
    BatchRun Run;
    std::string Recipient;
};

// Registers what starts a scheduled batch at its run time; called with the
// batch ID and run time before the queue is written, and a failure leaves
// the queue as it was.
using BatchStarter = std::function<void(const std::string& batchId, LocalTime runTime)>;

// Queue.xml of the installation.
FileQueueStore InstallationQueue(const InstallFolder& home);

// Adds the unit under the store's lock. Any failure once the lock is held
// raises kErrorScheduleTask (or the starter's own 50406) and writes nothing;
// a text that Queue.xml cannot keep raises 50410 naming its field first.
void ScheduleTask(QueueStore& store, const QueuedUnit& unit, const BatchStarter& startBatch,
                  const LocalClock& clock = LocalNow);

// Adds the units of one request (one per recipient) in one write: all of
// them are queued or none.
void ScheduleTasks(QueueStore& store, const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                   const LocalClock& clock = LocalNow);

// The request GUIDs that queued units name: their request folders must stay
// until their batch is delivered. Raises when the queue cannot be read.
std::set<std::string> QueuedRequestGuids(QueueStore& store);

}  // namespace pellora
