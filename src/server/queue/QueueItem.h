// Turning a request's queue argument into queued units, and the choice of a
// default queue for a request that names none.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"
#include "server/queue/QueueTimes.h"
#include "server/queue/ScheduleTask.h"

#include <pugixml.hpp>

#include <functional>
#include <optional>
#include <string>

namespace pellora {

// What a request hands to QueueItem.
struct QueueArguments : QueuedMail {
    std::string Queue;  // a queue's name, a date and/or time, or a batch name
    std::string QueueDefinition;
    std::string Recipients;  // ";"-separated: one unit each
    // Raises for a unit whose digest could not be sent; called for each unit
    // before anything is queued.
    std::function<void(const QueuedUnit&)> CheckUnit;
};

// The queue argument read as a date-time: M/D/YYYY or YYYY-MM-DD, optionally
// followed by a time, a bare time (today at that time), or a batch ID
// ("2005-03-14 08-30").
std::optional<LocalTime> ParseQueueTime(const std::string& text, LocalTime now);

// Queues one unit per recipient of the request `guid` (all in one write):
// to the queue's next run, to the date given, or to a batch of that name
// that runs only when asked for. Raises 50070 for a time not in the future
// and 50069 for a queue without a next run.
void QueueItem(const InstallFolder& home, QueueStore& store, const QueueArguments& request,
               const std::string& guid, const BatchStarter& startBatch, const LocalClock& clock = LocalNow);

// The request's message details, built on first use.
using DetailsSource = std::function<pugi::xml_node()>;

// Of the queues named in the SQL Server's `Queues` setting, the one that
// applies to the request by default and runs first (ties to the first
// listed); nullopt to send at once. `step` becomes "Queue Loop".
std::optional<std::string> ChooseDefaultQueue(const InstallFolder& home, const std::string& queuesSetting,
                                              const DetailsSource& details, std::string& step,
                                              const LocalClock& clock = LocalNow);

}  // namespace pellora
