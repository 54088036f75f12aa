/*
 * Works out when a queue is next due from the schedule in its queue elements. DetermineNextRun
 * asks Candidate for the run of each element and keeps the earliest. Candidate finds the first day
 * that fits the period, through AlignToPeriod, and then OnceADay or InAWindow settles the time on
 * that day or moves on to a later one. NoRunTime stands for "no run" throughout and compares as
 * later than the runs it competes with. The current time is passed in and nothing is kept between
 * calls; a setting that cannot be read raises an error, which ends the whole calculation.
 */
#include "server/queue/NextRun.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/queue/QueueErrors.h"

#include <array>
#include <cstdio>

namespace pellora {
namespace {

using namespace std::chrono;

std::string Source() { return ServerSource("Message", "DetermineNextRun"); }

[[noreturn]] void BadSetting(const std::string& what) { throw PelloraError(kErrorBadQueueSetting, Source(), what); }

// A missing attribute and a blank one both take the default.
std::string Setting(const pugi::xml_node& queue, const char* name, const char* fallback) {
    const std::string value = queue.attribute(name).value();
    return IsBlankText(value) ? fallback : value;
}

int Count(const pugi::xml_node& queue, const char* name) {
    const std::string text = std::string(TrimSpaces(Setting(queue, name, "1")));
    int value = 0;
    int used = 0;
    // Nine digits always fit an int, so nothing overflows; a tenth digit, like the "x" of "12x",
    // leaves used short of the length and is refused.
    if (std::sscanf(text.c_str(), "%9d%n", &value, &used) != 1 || used != static_cast<int>(text.size()) || value < 1)
        BadSetting(std::string(name) + " \"" + text + "\" is not a whole number of at least 1");
    return value;
}

local_days DayOf(LocalTime time) { return floor<days>(time); }
// Replaces the clock time of the day given; a blank time means midnight.
LocalTime At(LocalTime day, const std::string& time) { return DayOf(day) + ParseTimeText(time); }
long DayDifference(LocalTime a, LocalTime b) { return (DayOf(b) - DayOf(a)).count(); }
// Both sides are cut to the minute first, so 10:00:59 to 10:01:00 counts as one minute.
long MinuteDifference(LocalTime a, LocalTime b) { return (floor<minutes>(b) - floor<minutes>(a)).count(); }

// Sundays up to and including the day; 4 January 1970 was a Sunday.
long SundaysUpTo(LocalTime time) {
    const long since = DayOf(time).time_since_epoch().count() - 3;
    // Division rounded down, also before 1970: the day before that Sunday has since = -1 and gives
    // -1, not 0.
    return since >= 0 ? since / 7 : -((-since + 6) / 7);
}
// Counts the Sundays crossed, not spans of seven days: Saturday to the next day is already one
// week.
long WeekDifference(LocalTime a, LocalTime b) { return SundaysUpTo(b) - SundaysUpTo(a); }

struct Schedule {
    bool Weekly;
    // In days, or in weeks when Weekly; at least 1, as Count ensures, so it can be a divisor.
    int Every;
    std::string Days;
    // The last moment a run may have; NoRunTime when the schedule has no end.
    LocalTime End;
};

LocalTime NextWeekDay(const Schedule& s, LocalTime candidate, LocalTime reference) {
    return PickEarliestDay(ListWeekDays(s.Days, reference, s.Every), candidate);
}

LocalTime AlignToPeriod(const Schedule& s, LocalTime start, LocalTime candidate) {
    const long k = s.Weekly ? WeekDifference(start, candidate) : DayDifference(start, candidate);
    // Moves to the next day or week in step with the start. Every 3 days from 1 March, a candidate
    // on 5 March gives k = 4 and a remainder of 1, so it goes 2 days on, to midnight of 7 March.
    if (k % s.Every > 0) candidate = DayOf(candidate) + days{(s.Every - k % s.Every) * (s.Weekly ? 7 : 1)};
    // Midnight as the reference lets the candidate's own day still count as due.
    return s.Weekly ? NextWeekDay(s, candidate, DayOf(candidate)) : candidate;
}

LocalTime OnceADay(const Schedule& s, const pugi::xml_node& queue, LocalTime candidate, LocalTime now) {
    const std::string once = Setting(queue, "occursonce", "");
    candidate = At(candidate, once);
    if (candidate >= now) return candidate;
    // With a daily run at 8:00 AM and the time now 9:30 AM, today's run is past and tomorrow's is
    // returned.
    if (!s.Weekly) return candidate + days{s.Every};
    // Measured from a moment after the candidate's midnight, so that its own
    // day counts as past even when the run is at midnight itself.
    return At(NextWeekDay(s, candidate, DayOf(candidate) + seconds{1}), once);
}

LocalTime InAWindow(const Schedule& s, const pugi::xml_node& queue, LocalTime candidate) {
    LocalTime windowStart = At(candidate, Setting(queue, "starttime", "12:00 AM"));
    LocalTime windowEnd = At(candidate, Setting(queue, "endtime", "11:59 PM"));
    if (windowEnd < windowStart) {  // across midnight
        // For 10 PM to 2 AM, a candidate at 3 PM belongs to the window opening tonight, so the end
        // moves on a day; one at 1 AM is inside last night's window, so the start moves back.
        if (windowEnd <= candidate) windowEnd += days{1};
        else windowStart -= days{1};
    }
    long step = Count(queue, "occursevery");
    // The step is in minutes from here on; a span without "hour" in it is taken as minutes
    // already.
    if (LowerText(Setting(queue, "span", "hour")).find("hour") != std::string::npos) step *= 60;
    const long m = MinuteDifference(windowStart, candidate);
    // Rounds up to the next step from the window's start. From 8:00 AM every 2 hours, 11:10:30
    // gives m = 190, a remainder of 70 and 50 minutes to add: 12:00:30. Before the window m is
    // negative, the remainder is never above 0, and the next line returns the start.
    if (m % step > 0) candidate += minutes{step - m % step};
    if (candidate < windowStart) return windowStart;
    if (candidate <= windowEnd) return candidate;
    // Past the window's end the run goes to the opening of the next due day. The weekly case
    // passes the candidate itself as reference, so once its midnight is past, its own day is put
    // off by the full period.
    if (!s.Weekly) candidate = windowStart + days{s.Every};
    else candidate = DayOf(NextWeekDay(s, candidate, candidate)) + floor<minutes>(windowStart - DayOf(windowStart));
    return candidate > s.End ? NoRunTime() : candidate;
}

LocalTime Candidate(const pugi::xml_node& queue, LocalTime now) {
    const std::string frequency = queue.attribute("frequency").value();
    if (frequency != "daily" && frequency != "weekly")
        throw PelloraError(kErrorBadFrequency, Source(), "The schedule element has an invalid attribute EVERY");
    const LocalTime start = local_days{ParseDateText(Setting(queue, "startdate", "1/1/1900"))};
    // Any value but "0" or blank means there is an end date, and that day still counts up to 11:59
    // PM.
    const LocalTime end = Setting(queue, "hasenddate", "0") == "0"
                              ? NoRunTime()
                              : At(local_days{ParseDateText(Setting(queue, "enddate", "1/1/2050"))}, "11:59 PM");
    if (now > end) return NoRunTime();
    const Schedule s{frequency == "weekly", Count(queue, "every"), Setting(queue, "days", ""), end};
    // Without this check an empty list would make PickEarliestDay return NoRunTime, and the
    // mistake would pass for a schedule with no run left.
    if (s.Weekly && ListWeekDays(s.Days, now, 1).empty()) BadSetting("days \"" + s.Days + "\" names no weekday");
    // Starting 90 seconds ahead leaves the current minute out: at 12:00 the search begins at
    // 12:01:30, so an hourly window does not give the 12:00 slot again.
    LocalTime candidate = AlignToPeriod(s, start, now >= start ? now + seconds{90} : start);
    const std::string occurs = queue.attribute("occurstype").value();
    if (occurs == "once") return OnceADay(s, queue, candidate, now);
    if (occurs == "every") return InAWindow(s, queue, candidate);
    return NoRunTime();
}

}  // namespace

LocalTime NoRunTime() { return local_days{year{2050} / January / 1}; }
LocalTime QueueNotApplied() { return local_days{year{2051} / January / 1}; }

std::optional<local_days> TryDateText(const std::string& text) {
    unsigned month = 0, day = 0;
    int yearNumber = 0, used = 0;
    const std::string trimmed = std::string(TrimSpaces(text));
    // Only digits and slashes are let through, since sscanf would also take signs and blanks.
    // date.ok() then refuses days that do not exist, such as 2/30/2024.
    if (trimmed.find_first_not_of("0123456789/") == std::string::npos &&
        std::sscanf(trimmed.c_str(), "%2u/%2u/%4d%n", &month, &day, &yearNumber, &used) == 3 &&
        used == static_cast<int>(trimmed.size())) {
        const year_month_day date{year{yearNumber}, std::chrono::month{month}, std::chrono::day{day}};
        if (date.ok()) return local_days{date};
    }
    return std::nullopt;
}

std::optional<seconds> TryTimeText(const std::string& text) {
    const std::string trimmed = std::string(TrimSpaces(text));
    if (trimmed.empty()) return seconds{0};
    unsigned hour = 0, minute = 0, second = 0;
    int used = 0;
    // The form with seconds is tried first; when it fails it has not reached %n, so used is set by
    // the second form.
    if (std::sscanf(trimmed.c_str(), "%2u:%2u:%2u%n", &hour, &minute, &second, &used) != 3 &&
        std::sscanf(trimmed.c_str(), "%2u:%2u%n", &hour, &minute, &used) != 2)
        return std::nullopt;
    // sscanf skips blanks before a number: "8: 05" is not a time.
    if (trimmed.find_first_not_of("0123456789:") < static_cast<std::size_t>(used)) return std::nullopt;
    const std::string rest = UpperText(TrimSpaces(std::string_view(trimmed).substr(static_cast<std::size_t>(used))));
    const bool twelveHour = rest == "AM" || rest == "PM";
    if ((!rest.empty() && !twelveHour) || minute > 59 || second > 59 || (twelveHour ? hour < 1 || hour > 12 : hour > 23))
        return std::nullopt;
    // 12 AM becomes 0, 12 PM stays 12 and 8 PM becomes 20.
    if (twelveHour) hour = hour % 12 + (rest == "PM" ? 12 : 0);
    return hours{hour} + minutes{minute} + seconds{second};
}

local_days ParseDateText(const std::string& text) {
    if (const std::optional<local_days> day = TryDateText(text)) return *day;
    BadSetting("\"" + text + "\" is not a date (M/D/YYYY)");
}

seconds ParseTimeText(const std::string& text) {
    if (const std::optional<seconds> time = TryTimeText(text)) return *time;
    BadSetting("\"" + text + "\" is not a time (h:mm AM)");
}

// Names are searched for anywhere in the text, in any case and with any separator. The result runs
// from Monday to Sunday, not by date: for Wednesday 6 March 2024 at midnight, "monday,friday" and
// every 2, it is 18 March, then 8 March.
std::vector<LocalTime> ListWeekDays(const std::string& dayNames, LocalTime reference, int every) {
    static const std::array<const char*, 7> kNames = {"monday", "tuesday", "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};
    const std::string names = LowerText(dayNames);
    const local_days monday = DayOf(reference) - days{weekday{DayOf(reference)}.iso_encoding() - 1};
    std::vector<LocalTime> listed;
    for (std::size_t offset = 0; offset < kNames.size(); ++offset) {
        if (names.find(kNames[offset]) == std::string::npos) continue;
        LocalTime day = monday + days{offset};
        // A reference later than midnight puts its own day in the past as well.
        if (day < reference) day += days{7L * every};
        listed.push_back(day);
    }
    return listed;
}

LocalTime PickEarliestDay(const std::vector<LocalTime>& listed, LocalTime candidate) {
    const LocalTime first = DayOf(candidate);
    LocalTime pick = NoRunTime();
    for (const LocalTime day : listed)
        if (DayDifference(first, day) < DayDifference(first, pick)) pick = day;
    // On the candidate's own day its clock time is kept; another day is returned at midnight, for
    // the caller to set the time.
    return DayOf(pick) != first ? LocalTime{DayOf(pick)} : candidate;
}

LocalTime DetermineNextRun(const pugi::xml_node& definition, LocalTime now) {
    now = floor<minutes>(now);
    LocalTime best = NoRunTime();
    // The path starts at the document's root, so queue elements at any depth are found, whichever
    // node is passed in.
    for (const pugi::xpath_node found : definition.select_nodes("//queue")) {
        const LocalTime candidate = Candidate(found.node(), now);
        // On a tie in the same minute the earlier element wins; with no element due, NoRunTime is
        // returned.
        if (MinuteDifference(now, candidate) < MinuteDifference(now, best)) best = candidate;
    }
    return best;
}

}  // namespace pellora
