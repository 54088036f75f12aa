// Local date-times of queueing and their fixed text forms. Local time has no
// zone: it is what the wall clock of this system shows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pellora {

using LocalTime = std::chrono::local_seconds;

// The system's local wall clock, to the second.
LocalTime LocalNow();

// Tests hand in a fixed clock.
using LocalClock = std::function<LocalTime()>;

// The earliest minute at or after `time` that the system's clock shows: a
// time in the hour skipped when daylight saving time begins becomes the
// first minute after that gap; other times keep their minute.
LocalTime FirstExistingMinute(LocalTime time);

// The date-time with no value (30 December 1899, midnight): the run time of a
// batch that is named, not scheduled.
LocalTime ZeroDateTime();

// "2005-03-14 08-30": the ID of the batch that runs at `runTime`.
std::string BatchId(LocalTime runTime);

// The run time a batch ID names ("2005-03-14 08-30"); nullopt for the name
// of a batch that runs only when asked for.
std::optional<LocalTime> ParseBatchId(const std::string& id);

// "3/14/2005 8:30:15 AM": how dates are written for people to read.
std::string GeneralDateTime(LocalTime time);

}  // namespace pellora
