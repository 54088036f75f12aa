// What the queue holds, for people and scripts: batches with their run
// times, tasks, units and errors.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"
#include "server/queue/QueueTimes.h"
#include "server/queue/TaskState.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// One queued request's part of a task, as queue show lists it.
struct UnitSummary {
    std::string Guid;
    std::string Date;     // when it was queued, as stored
    std::string Subject;  // of the request; empty when its details are gone
    std::uintmax_t Bytes = 0;  // its request folder: details, attachments
    bool Present = true;       // false: its details file is missing
};

struct TaskSummary {
    std::string Recipient;
    std::string Title;
    std::string FromAddress;
    std::string Format;
    std::string Status;  // "Emailed on ..." once sent
    std::size_t Units = 0;
    TaskState State = TaskState::Waiting;
    std::optional<TaskFailure> Failure;
    std::vector<UnitSummary> UnitList;  // filled by ShowBatch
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
    // When a failed task is tried again by itself; none when no retry waits.
    std::optional<LocalTime> RetryAt;

    std::size_t Units() const;
};

// The batches in queue order, as last written: never waits for a delivery.
// Raises 50407 when the queue cannot be read.
std::vector<BatchSummary> ListQueue(QueueStore& store);

// One batch with its units' subjects, dates and sizes; raises 50002 when
// there is no such batch.
BatchSummary ShowBatch(const InstallFolder& home, QueueStore& store, const std::string& id);

}  // namespace pellora
