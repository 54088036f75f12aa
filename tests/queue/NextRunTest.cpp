// The next run of queue definitions against a fixed clock.
#include "common/Error.h"
#include "server/queue/NextRun.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/QueueTimes.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

using namespace std::chrono;

// 15 December 2026 is a Tuesday.
LocalTime On(int day, int hour, int minute, int second = 0) {
    // The result is a local time without a zone, so these cases do not depend on the zone of the
    // machine.
    return local_days{year{2026} / December / day} + hours{hour} + minutes{minute} + seconds{second};
}

// Adds the root element, so a case can pass several queue elements simply joined together. The
// load is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
LocalTime NextRun(const std::string& queues, LocalTime now) {
    pugi::xml_document definition;
    EXPECT_TRUE(definition.load_string(("<queues>" + queues + "</queues>").c_str()));
    return DetermineNextRun(definition, now);
}

struct Case {
    const char* Name;
    std::string Queues;
    LocalTime Now;
    LocalTime Expected;
};

// A fragment without a root element, so it can be joined with others, as the last run-time case
// does.
const std::string kDailyAtEight = R"q(<queue frequency="daily" occurstype="once" occursonce="8:00 AM"/>)q";
const std::string kQuarterHours =
    R"q(<queue frequency="daily" occurstype="every" occursevery="15" span="Minute(s)" starttime="12:00 AM" endtime="11:59 PM"/>)q";

// Only the date of start is used; its time of day is dropped. On(1, 0, 0) gives
// startdate="12/1/2026", month first and without leading zeros.
std::string EveryOtherDayFrom(LocalTime start) {
    const year_month_day date{floor<days>(start)};
    return R"q(<queue frequency="daily" every="2" occurstype="once" occursonce="8:00 AM" startdate=")q" +
           std::to_string(unsigned(date.month())) + "/" + std::to_string(unsigned(date.day())) + "/" +
           std::to_string(int(date.year())) + R"q("/>)q";
}

TEST(NextRunTest, RunTimesOfDefinitions) {
    // A slot counts only if it lies after the current minute: 10:14:59 still gets the 10:15 slot,
    // 10:15:00 gets 10:30. Repeating runs are expected 30 seconds past their slot, single ones
    // exactly on time. Every second day from the 1st falls on the 15th, whose 8:00 has passed by
    // 10:00, hence the 17th; counted from the 2nd it falls on the 16th. The 16th is a Wednesday,
    // so at 9:00 that day the next Monday or Wednesday is the 21st.
    const std::vector<Case> cases = {
        {"once at 8, evaluated at 10", kDailyAtEight, On(15, 10, 0), On(16, 8, 0)},
        {"once at 8, evaluated at 7", kDailyAtEight, On(15, 7, 0), On(15, 8, 0)},
        {"90 seconds on at 10:14", kQuarterHours, On(15, 10, 14, 59), On(15, 10, 15, 30)},
        {"90 seconds on at 10:15", kQuarterHours, On(15, 10, 15, 0), On(15, 10, 30, 30)},
        {"a window across midnight",
         R"q(<queue frequency="daily" occurstype="every" occursevery="1" span="Hour(s)" starttime="10:00 PM" endtime="2:00 AM"/>)q",
         On(15, 23, 0), On(16, 0, 0, 30)},
        {"weekly, on a Tuesday",
         R"q(<queue frequency="weekly" days="monday,wednesday" occurstype="once" occursonce="8:00 AM"/>)q", On(15, 10, 0),
         On(16, 8, 0)},
        {"weekly, on Wednesday at 9",
         R"q(<queue frequency="weekly" days="monday,wednesday" occurstype="once" occursonce="8:00 AM"/>)q", On(16, 9, 0),
         On(21, 8, 0)},
        {"weekly at midnight, on its day after midnight",
         R"q(<queue frequency="weekly" days="tuesday" occurstype="once" occursonce="12:00 AM"/>)q", On(15, 10, 0),
         On(22, 0, 0)},
        {"weekly at midnight, on the first of its days",
         R"q(<queue frequency="weekly" days="monday,tuesday" occurstype="once" occursonce="12:00 AM"/>)q",
         On(15, 0, 5), On(21, 0, 0)},
        {"weekly at midnight, the day before",
         R"q(<queue frequency="weekly" days="tuesday" occurstype="once" occursonce="12:00 AM"/>)q", On(14, 10, 0),
         On(15, 0, 0)},
        {"end date yesterday", R"q(<queue frequency="daily" occurstype="once" occursonce="8:00 AM" hasenddate="1" enddate="12/14/2026"/>)q",
         On(15, 10, 0), NoRunTime()},
        {"end date today is still open",
         R"q(<queue frequency="daily" occurstype="every" occursevery="1" span="hour" hasenddate="1" enddate="12/15/2026"/>)q",
         On(15, 10, 0), On(15, 11, 0, 30)},
        {"every 2 days from two weeks back", EveryOtherDayFrom(On(1, 0, 0)), On(15, 10, 0), On(17, 8, 0)},
        {"every 2 days from 13 days back", EveryOtherDayFrom(On(2, 0, 0)), On(15, 10, 0), On(16, 8, 0)},
        {"a start date to come", EveryOtherDayFrom(On(20, 0, 0)), On(15, 10, 0), On(20, 8, 0)},
        {"no occurrence kind", R"q(<queue frequency="daily"/>)q", On(15, 10, 0), NoRunTime()},
        {"the earlier of two elements", kDailyAtEight + kQuarterHours, On(15, 10, 0), On(15, 10, 15, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Comparing texts makes a failure show readable dates, and the cases without a run go
        // through the same conversion.
        EXPECT_EQ(GeneralDateTime(NextRun(c.Queues, c.Now)), GeneralDateTime(c.Expected));
    }
}

TEST(NextRunTest, DefinitionsThatCannotBeScheduled) {
    struct Bad {
        const char* Name;
        std::string Queues;
        std::int32_t Number;
    };
    // "Daily" with a capital is refused, so frequencies are matched by case. The zero steps would
    // never move on to a later time, and a weekly queue without days has no day to fall on.
    const std::vector<Bad> cases = {
        {"unknown frequency", R"q(<queue frequency="Daily" occurstype="once"/>)q", kErrorBadFrequency},
        {"no frequency", R"q(<queue occurstype="once"/>)q", kErrorBadFrequency},
        {"every 0", R"q(<queue frequency="daily" every="0" occurstype="once"/>)q", kErrorBadQueueSetting},
        {"a step of 0", R"q(<queue frequency="daily" occurstype="every" occursevery="0"/>)q", kErrorBadQueueSetting},
        {"weekly without days", R"q(<queue frequency="weekly" occurstype="once"/>)q", kErrorBadQueueSetting},
        {"a start date that is no date", R"q(<queue frequency="daily" startdate="2026-12-01" occurstype="once"/>)q",
         kErrorBadQueueSetting},
        {"a time that is no time", R"q(<queue frequency="daily" occurstype="once" occursonce="13:00 PM"/>)q",
         kErrorBadQueueSetting},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            NextRun(c.Queues, On(15, 10, 0));
            // Reached only when a definition was accepted; the time it returned does not matter.
            ADD_FAILURE() << "scheduled";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), c.Number);
            // The source is the same whether the frequency, a number, a date or a time is at
            // fault.
            EXPECT_EQ(e.Source(), "Pellora.EXE, Message, DetermineNextRun");
        }
    }
}

// Times are read as the span since midnight: 12 AM is 0, while 12:30 PM stays 12:30. Without a
// marker the hour counts to 24, and an empty text means midnight instead of an error.
TEST(NextRunTest, TimeTexts) {
    EXPECT_EQ(ParseTimeText("12:00 AM"), seconds{0});
    EXPECT_EQ(ParseTimeText("12:30 PM"), hours{12} + minutes{30});
    EXPECT_EQ(ParseTimeText("11:59:59 pm"), hours{23} + minutes{59} + seconds{59});
    EXPECT_EQ(ParseTimeText("18:05"), hours{18} + minutes{5});
    EXPECT_EQ(ParseTimeText(""), seconds{0});
    EXPECT_EQ(ParseDateText("3/14/2005"), local_days{year{2005} / March / 14});
    // The text has the right form, but February has no 30th, so the calendar is checked too.
    EXPECT_THROW(ParseDateText("2/30/2005"), PelloraError);
}

}  // namespace
}  // namespace pellora::test

namespace pellora::test {
namespace {

// The process's zone for one test, put back afterwards.
class ZoneForTest {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // then makes the C library read the new zone.
    explicit ZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again, because an empty TZ is not the same as none.
    ~ZoneForTest() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set, which differs from holding an empty text.
    std::optional<std::string> old_;
};

TEST(QueueTimesTest, AMinuteTheClockSkipsBecomesTheFirstAfterTheGap) {
    const ZoneForTest berlin("Europe/Berlin");  // 29 March 2026: 2:00 AM skips to 3:00 AM
    const local_days spring{year{2026} / March / 29};
    const local_days autumn{year{2026} / October / 25};  // 2:00-3:00 AM twice
    // 2:30:15 does not exist that day and becomes 3:00, the end of the gap, not 3:30.
    EXPECT_EQ(FirstExistingMinute(spring + hours{2} + minutes{30} + seconds{15}), spring + hours{3});
    // 1:59 is the last minute before the gap and stays as it is.
    EXPECT_EQ(FirstExistingMinute(spring + hours{1} + minutes{59}), spring + hours{1} + minutes{59});
    // A time that occurs twice does exist, so it is left alone.
    EXPECT_EQ(FirstExistingMinute(autumn + hours{2} + minutes{30}), autumn + hours{2} + minutes{30});
    // Seconds are cut off even far from a gap: 8:00:59 becomes 8:00.
    EXPECT_EQ(FirstExistingMinute(spring + hours{8} + seconds{59}), spring + hours{8});
}

}  // namespace
}  // namespace pellora::test
