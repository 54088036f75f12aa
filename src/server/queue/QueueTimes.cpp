#include "server/queue/QueueTimes.h"

#include <cstdio>
#include <ctime>

namespace pellora {
namespace {

using namespace std::chrono;

struct Parts {
    int Year, Month, Day, Hour, Minute, Second;
};

Parts Split(LocalTime time) {
    const local_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())),
            int(clock.hours().count()), int(clock.minutes().count()), int(clock.seconds().count())};
}

// Digits where BatchId writes digits: sscanf alone would take " 1" or "+1".
bool BatchIdShapeBroken(const std::string& id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char expected = i == 4 || i == 7 || i == 13 ? '-' : i == 10 ? ' ' : '0';
        if (expected == '0' ? (id[i] < '0' || id[i] > '9') : id[i] != expected) return true;
    }
    return false;
}

}  // namespace

LocalTime LocalNow() {
    // Not time(): its coarse clock can still show the last second a few
    // milliseconds into the next, and a batch due at a minute would wait a
    // whole minute more.
    const std::time_t now = system_clock::to_time_t(system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    const local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    return day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
}

namespace {

// Whether the local wall-clock minute occurs in the system's zone: mktime
// moves a minute inside a gap to another wall-clock time.
bool MinuteExists(LocalTime minute) {
    const Parts p = Split(minute);
    std::tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_isdst = -1;
    if (std::mktime(&local) == static_cast<std::time_t>(-1)) return true;  // out of range: leave it be
    return local.tm_hour == p.Hour && local.tm_min == p.Minute && local.tm_mday == p.Day;
}

}  // namespace

LocalTime FirstExistingMinute(LocalTime time) {
    LocalTime minute = floor<minutes>(time);
    // No zone skips more than a day's worth of minutes.
    for (int step = 0; step < 24 * 60 && !MinuteExists(minute); ++step) minute += minutes{1};
    return minute;
}

LocalTime ZeroDateTime() { return local_days{year{1899} / December / 30}; }

std::string BatchId(LocalTime runTime) {
    const Parts p = Split(runTime);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute);
    return text;
}

std::optional<LocalTime> ParseBatchId(const std::string& id) {
    int y = 0;
    unsigned m = 0, d = 0, hour = 0, minute = 0;
    int used = 0;
    if (id.size() != 16 || std::sscanf(id.c_str(), "%4d-%2u-%2u %2u-%2u%n", &y, &m, &d, &hour, &minute, &used) != 5 ||
        used != 16 || BatchIdShapeBroken(id))
        return std::nullopt;
    const year_month_day date{year{y}, month{m}, day{d}};
    if (!date.ok() || hour > 23 || minute > 59) return std::nullopt;
    return local_days{date} + hours{hour} + minutes{minute};
}

std::string GeneralDateTime(LocalTime time) {
    const Parts p = Split(time);
    const int hour12 = p.Hour % 12 == 0 ? 12 : p.Hour % 12;
    char text[48];
    std::snprintf(text, sizeof text, "%d/%d/%04d %d:%02d:%02d %s", p.Month, p.Day, p.Year, hour12, p.Minute,
                  p.Second, p.Hour < 12 ? "AM" : "PM");
    return text;
}

}  // namespace pellora
