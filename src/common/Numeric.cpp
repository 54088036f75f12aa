/*
 * Turns a number text into a double in three steps: blanks are trimmed, the form is checked by
 * hand, and from_chars converts what passed. A text that fails any step gives nullopt.
 */
#include "common/Numeric.h"

#include "common/TextTools.h"

#include <charconv>

namespace pellora {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the position of the first non-digit, or the text's size; an unchanged position means no
// digit was there.
std::size_t SkipDigits(std::string_view text, std::size_t at) {
    while (at < text.size() && IsDigit(text[at])) ++at;
    return at;
}

// [+-] digits [. digits] [e [+-] digits], with at least one mantissa digit.
// Checked here so that from_chars never sees "inf", "nan" or hexadecimal.
bool MatchesNumberForm(std::string_view text) {
    std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::size_t integerEnd = SkipDigits(text, at);
    std::size_t digits = integerEnd - at;
    at = integerEnd;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fractionEnd = SkipDigits(text, at + 1);
        // Leaves out the point itself: in "1.25" it is at 1 and the fraction ends at 4, which adds
        // 2.
        digits += fractionEnd - at - 1;
        at = fractionEnd;
    }
    // Refuses "." and "-", while "5." and ".5" pass.
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponentEnd = SkipDigits(text, at);
        // An exponent needs a digit, so "1e" and "1e+" fail.
        if (exponentEnd == at) return false;
        at = exponentEnd;
    }
    return at == text.size();
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
    text = Trim(text, kWhitespace);
    if (!MatchesNumberForm(text)) return std::nullopt;
    // The checked form holds at least one digit, so front() has a character to read.
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Catches values outside the range of double, such as "1e999".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace pellora
