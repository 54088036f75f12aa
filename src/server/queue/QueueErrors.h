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

inline constexpr const char* kQueueLockedText = "Unable to open Queue.xml";

}  // namespace pellora

namespace pellora {

// A queue definition's frequency is neither "daily" nor "weekly".
inline constexpr std::int32_t kErrorBadFrequency = 50801;
// A date, time or number of a queue definition that cannot be used.
inline constexpr std::int32_t kErrorBadQueueSetting = 50408;

}  // namespace pellora
