// Error numbers of queueing.
#pragma once

#include <cstdint>

namespace pellora {

// The queue file stayed locked by another opener for the whole wait.
inline constexpr std::int32_t kErrorQueueLocked = 50405;
// Adding a unit failed after the queue file was opened; the file is unchanged.
inline constexpr std::int32_t kErrorScheduleTask = 50406;

// The queue text is not a queue (not XML, or without a root element).
inline constexpr std::int32_t kErrorQueueUnreadable = 50407;

// A request to be queued names no recipient (only blank pieces).
inline constexpr std::int32_t kErrorNothingToQueue = 50409;
// A text to be queued holds a character the queue's XML files cannot keep.
inline constexpr std::int32_t kErrorUnstorableText = 50410;
// A file the queued mail carries would be replaced by its details file.
inline constexpr std::int32_t kErrorDetailsNameTaken = 50411;

// The shared queue store (QueueStore of [ADMIN:Pellora]) cannot be used:
// a value it cannot read, a server out of reach, a statement refused.
inline constexpr std::int32_t kErrorQueueStore = 50413;
// A queued request, details and files, is larger than the shared store takes.
inline constexpr std::int32_t kErrorQueuedTooLarge = 50414;

inline constexpr const char* kQueueLockedText = "Unable to open Queue.xml";

}  // namespace pellora

namespace pellora {

// A queue definition's frequency is neither "daily" nor "weekly".
inline constexpr std::int32_t kErrorBadFrequency = 50801;
// The queue argument is a time not later than now.
inline constexpr std::int32_t kErrorScheduleInPast = 50070;
// A named queue yields no run time (its end date has passed).
inline constexpr std::int32_t kErrorQueueNotScheduled = 50069;
// No batch of the queue has the ID asked for.
inline constexpr std::int32_t kErrorNoSuchBatch = 50002;
// A unit's message details file is missing, or has no details element.
inline constexpr std::int32_t kErrorDetailsMissing = 50704;
inline constexpr std::int32_t kErrorDetailsElementMissing = 50708;

// A retry of a batch without a failed task, or a task number it does not have.
inline constexpr std::int32_t kErrorNothingToRetry = 50412;

// A date, time or number of a queue definition that cannot be used.
inline constexpr std::int32_t kErrorBadQueueSetting = 50408;

}  // namespace pellora
