// Adding one queued unit to the queue: batches by run time, tasks by
// recipient, title and sender, units by request.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"
#include "server/queue/QueueTimes.h"

#include <pugixml.hpp>

#include <functional>
#include <memory>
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

// Queue.xml of the installation.
FileQueueStore InstallationQueue(const InstallFolder& home);

// The installation's queue: Queue.xml, or the shared store that the setting
// QueueStore of [ADMIN:Pellora] names. Raises 50413 for a value it cannot use.
std::unique_ptr<QueueStore> OpenQueueStore(const InstallFolder& home);

// True when QueueStore names a shared store: every daemon delivers its due
// batches, and no system job is registered.
bool UsesSharedQueue(const InstallFolder& home);

// Adds the unit under the store's lock (or in one transaction). Any failure once the lock is held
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

// What ScheduleTasks checks before anything is written: 50410 for a text
// that Queue.xml cannot keep.
void CheckStorable(const QueuedUnit& unit);

// Adds the units to the queue document (batches, tasks and units by the
// rules above), calling the starter once per new scheduled batch.
void AddUnits(pugi::xml_node root, const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
              LocalTime now);

}  // namespace pellora
