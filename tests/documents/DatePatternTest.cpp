/*
 * Formats one fixed moment with a table of patterns and compares the texts, covering numeric and
 * named dates, both clocks, quoted and escaped text, and a pattern without tokens.
 */
#include <gtest/gtest.h>

#include "server/documents/DatePattern.h"

namespace pellora {
namespace {

TEST(DatePattern, TokensOfTheHeaderAndFooterItems) {
    std::tm date{};
    date.tm_year = 2024 - 1900;
    date.tm_mon = 2;
    date.tm_mday = 7;
    date.tm_hour = 14;
    date.tm_min = 5;
    date.tm_sec = 9;
    date.tm_wday = 4;
    // "mm" is the month unless it stands beside hours or seconds: "mm:ss" gives 05:09, the
    // minutes. An AM/PM token turns 14 into 02.
    const std::pair<const char*, const char*> cases[] = {
        {"MM/DD/YYYY hh:mm", "03/07/2024 14:05"},
        {"yyyy-mm-dd", "2024-03-07"},
        {"d/m/yy h:nn:ss", "7/3/24 14:05:09"},
        {"mm:ss", "05:09"},
        {"dddd, mmmm d", "Thursday, March 7"},
        {"ddd mmm", "Thu Mar"},
        {"hh:mm AM/PM", "02:05 PM"},
        {"h a/p", "2 p"},
        {R"("Printed "dd\d)", "Printed 07d"},
        {"Week 10", "Week 10"},
    };
    for (const auto& [pattern, text] : cases)
        EXPECT_EQ(FormatDatePattern(date, pattern), text) << pattern;
}

}  // namespace
}  // namespace pellora
