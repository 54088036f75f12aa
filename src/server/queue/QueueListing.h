// What the queue holds, for people and scripts: batches with their run
// times, tasks, units and errors.
#pragma once

#include "server/queue/QueueStore.h"
#include "server/queue/QueueTimes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct TaskSummary {
    std::string Recipient;
    std::string Title;
    std::string FromAddress;
    std::string Format;
    std::string Status;  // "Emailed on ..." when a failed run had sent it
    std::size_t Units = 0;
};

struct BatchSummary {
    std::string Id;
    std::optional<LocalTime> RunTime;  // none: runs only when asked for
    std::string Error;
    std::string ErrorDate;
    std::vector<TaskSummary> Tasks;
    // When the batch's longest waiting unit was queued; none without units
    // or dates.
    std::optional<LocalTime> OldestUnit;

    std::size_t Units() const;
};

// The batches in queue order. Raises 50407 when the queue cannot be read.
std::vector<BatchSummary> ListQueue(QueueStore& store);

}  // namespace pellora
