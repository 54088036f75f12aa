/*
 * Checks which texts ParseNumber takes as a whole decimal number, with blanks allowed around it,
 * and that it answers everything else with an empty optional.
 */
#include "common/Numeric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora {
namespace {

struct NumberCase {
    std::string text;
    double expected;
};

TEST(NumericTest, AcceptsSignsDecimalsExponentsAndBlanks) {
    const std::vector<NumberCase> cases = {
        {"12.5", 12.5}, {" 7 ", 7},     {"-3", -3},    {"+2.5e1", 25}, {".5", 0.5},
        {"5.", 5},      {"1E3", 1000},  {"1e-2", 0.01}, {"\t0\t", 0}, {"007", 7},
    };
    for (const NumberCase& c : cases) {
        const std::optional<double> number = ParseNumber(c.text);
        // The assertion ends the test before an empty optional could be dereferenced.
        ASSERT_TRUE(number.has_value()) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(*number, c.expected) << c.text;
    }
}

TEST(NumericTest, RefusesAnythingElse) {
    // "1e999" is well formed but overflows a double; "1,5" shows that a comma is no decimal point.
    for (const std::string text : {"", " ", "abc", "12px", "1,5", "1 2", "inf", "nan", "0x10",
                                   "1e", "e5", "--1", "+-1", ".", "-", "1e999", "yes", "true"})
        EXPECT_FALSE(ParseNumber(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace pellora
