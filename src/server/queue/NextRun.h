// When a queue definition next runs. Every date-time is local wall-clock time
// without a zone; dates read M/D/YYYY and times h:mm AM/PM (seconds allowed),
// as the installation's definitions write them.
#pragma once

#include "server/queue/QueueTimes.h"

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellora {

// "1/1/2050": no run time.
LocalTime NoRunTime();
// "1/1/2051": the queue does not apply; always later than NoRunTime.
LocalTime QueueNotApplied();

// The earliest run of the definition's `queue` elements at `now`, or
// NoRunTime when none yields one. Raises 50801 for an unknown frequency.
LocalTime DetermineNextRun(const pugi::xml_node& definition, LocalTime now);

// The weekdays named in `days` in the week of `reference` (Monday first),
// each moved on by `every` weeks when earlier than `reference`.
std::vector<LocalTime> ListWeekDays(const std::string& days, LocalTime reference, int every);

// The listed day nearest after the candidate's day (midnight), or the
// candidate itself when that is its own day.
LocalTime PickEarliestDay(const std::vector<LocalTime>& days, LocalTime candidate);

// Texts as the definitions hold them (M/D/YYYY, h:mm[:ss] AM/PM or 24-hour
// H:mm[:ss]); nullopt for anything else.
std::optional<std::chrono::local_days> TryDateText(const std::string& text);
std::optional<std::chrono::seconds> TryTimeText(const std::string& text);

// As above; a text that does not parse raises 50408.
std::chrono::local_days ParseDateText(const std::string& text);
std::chrono::seconds ParseTimeText(const std::string& text);

}  // namespace pellora
