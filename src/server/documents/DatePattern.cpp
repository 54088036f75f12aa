/*
 * Turns a date pattern into text by way of one token list. Tokenize splits the pattern,
 * ResolveMinutes then changes month numbers beside an hour or a second into minutes, and Render
 * writes each token from the date. The order matters: the minute decision looks at neighbours on
 * both sides, so the whole pattern must be split first. The twelve-hour clock is also settled over
 * the whole list before any hour is written, because its marker can stand after the hour. No state
 * is kept between calls.
 */
#include "server/documents/DatePattern.h"

#include <fmt/format.h>

#include "common/TextCase.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace pellora {
namespace {

// Indexed by tm_mon, which counts from 0. Abbreviations are the first three letters, so no name
// may be shorter than that.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
// Starts with Sunday because tm_wday counts from Sunday as 0.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Month2 and Month1 are provisional after Tokenize, since ResolveMinutes may turn them into
// Minute2 and Minute1; "nn" and "n" give minutes from the start.
enum class Part {
    Literal,
    Year4,
    Year2,
    MonthName,
    MonthAbbr,
    Month2,
    Month1,
    DayName,
    DayAbbr,
    Day2,
    Day1,
    Hour2,
    Hour1,
    Minute2,
    Minute1,
    Second2,
    Second1,
    AmPm,
    AP,
    LowerAmPm,
    LowerAP
};

struct Token {
    Part Kind = Part::Literal;
    std::string Text;  // the copied text of a literal
};

// Longest token at the start of `pattern`: its part and length.
std::optional<std::pair<Part, std::size_t>> MatchToken(std::string_view pattern) {
    // The markers are matched with their case because it selects the case of the output. "Am/Pm"
    // matches none of them, so its "A" is copied and its "m" is read as a month.
    if (pattern.starts_with("AM/PM")) return std::pair{Part::AmPm, 5};
    if (pattern.starts_with("am/pm")) return std::pair{Part::LowerAmPm, 5};
    if (pattern.starts_with("A/P")) return std::pair{Part::AP, 3};
    if (pattern.starts_with("a/p")) return std::pair{Part::LowerAP, 3};
    // The first match wins, so a longer token must stand before its own prefixes; with "mm" first,
    // "mmmm" would give two month numbers. "yyy" gives a two-digit year and a copied "y".
    static constexpr std::pair<std::string_view, Part> kTokens[] = {
        {"yyyy", Part::Year4},    {"yy", Part::Year2},    {"mmmm", Part::MonthName},
        {"mmm", Part::MonthAbbr}, {"mm", Part::Month2},   {"m", Part::Month1},
        {"dddd", Part::DayName},  {"ddd", Part::DayAbbr}, {"dd", Part::Day2},
        {"d", Part::Day1},        {"hh", Part::Hour2},    {"h", Part::Hour1},
        {"nn", Part::Minute2},    {"n", Part::Minute1},   {"ss", Part::Second2},
        {"s", Part::Second1},
    };
    for (const auto& [text, part] : kTokens)
        if (StartsWithIgnoreCase(pattern, text)) return std::pair{part, text.size()};
    return std::nullopt;
}

// Extends the literal at the end of the list or starts one there, so a run of copied characters
// becomes a single token.
void AppendLiteral(std::vector<Token>& tokens, std::string_view text) {
    if (tokens.empty() || tokens.back().Kind != Part::Literal)
        tokens.push_back({Part::Literal, ""});
    tokens.back().Text += text;
}

std::vector<Token> Tokenize(std::string_view pattern) {
    std::vector<Token> tokens;
    while (!pattern.empty()) {
        // A backslash that ends the pattern has nothing to escape; it fails this test and is
        // copied by the last branch.
        if (pattern.front() == '\\' && pattern.size() > 1) {
            AppendLiteral(tokens, pattern.substr(1, 1));
            pattern.remove_prefix(2);
        } else if (pattern.front() == '"') {
            // A quote that is never closed runs to the end of the pattern.
            const std::size_t close = pattern.find('"', 1);
            const std::size_t end = close == std::string_view::npos ? pattern.size() : close;
            AppendLiteral(tokens, pattern.substr(1, end - 1));
            // Skips the closing quote too. Without one, end + 1 lies past the end, and
            // remove_prefix must not be given more than the size.
            pattern.remove_prefix(std::min(pattern.size(), end + 1));
        } else if (auto match = MatchToken(pattern)) {
            tokens.push_back({match->first, ""});
            pattern.remove_prefix(match->second);
        } else {
            AppendLiteral(tokens, pattern.substr(0, 1));
            pattern.remove_prefix(1);
        }
    }
    return tokens;
}

bool IsHour(Part part) {
    return part == Part::Hour2 || part == Part::Hour1;
}
bool IsSecond(Part part) {
    return part == Part::Second2 || part == Part::Second1;
}
bool IsMonthNumber(Part part) {
    return part == Part::Month2 || part == Part::Month1;
}

// "m" and "mm" mean minutes right after an hour or right before seconds,
// literal separators between them not counting.
void ResolveMinutes(std::vector<Token>& tokens) {
    // The nearest earlier part that is not a literal, recorded after its own change. In
    // "MM/DD/YYYY hh:mm" the first "MM" has no predecessor and a day after it, so it stays a
    // month; the last "mm" follows the hour and becomes minutes.
    std::optional<Part> previous;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& token = tokens[i];
        if (token.Kind == Part::Literal) continue;
        if (IsMonthNumber(token.Kind)) {
            std::optional<Part> next;
            for (std::size_t j = i + 1; j < tokens.size() && !next; ++j)
                if (tokens[j].Kind != Part::Literal) next = tokens[j].Kind;
            if ((previous && IsHour(*previous)) || (next && IsSecond(*next)))
                token.Kind = token.Kind == Part::Month2 ? Part::Minute2 : Part::Minute1;
        }
        previous = token.Kind;
    }
}

// One marker anywhere in the pattern switches every hour in it to the twelve-hour clock.
bool HasTwelveHourClock(const std::vector<Token>& tokens) {
    for (const Token& token : tokens)
        if (token.Kind == Part::AmPm || token.Kind == Part::AP || token.Kind == Part::LowerAmPm ||
            token.Kind == Part::LowerAP)
            return true;
    return false;
}

std::string Render(const Token& token, const std::tm& date, bool twelveHour) {
    // On the twelve-hour clock 0 and 12 both give 12, and 13 gives 1. The marker below is taken
    // from the unconverted hour.
    const int hour = twelveHour ? (date.tm_hour % 12 == 0 ? 12 : date.tm_hour % 12) : date.tm_hour;
    const bool morning = date.tm_hour < 12;
    const std::string monthName = kMonths[static_cast<std::size_t>(date.tm_mon % 12)];
    const std::string dayName = kDays[static_cast<std::size_t>(date.tm_wday % 7)];
    switch (token.Kind) {
        case Part::Literal:
            return token.Text;
        case Part::Year4:
            // tm_year counts from 1900, so 124 gives "2024" here and "24" as a two-digit year.
            return fmt::format("{:04}", date.tm_year + 1900);
        case Part::Year2:
            return fmt::format("{:02}", (date.tm_year + 1900) % 100);
        case Part::MonthName:
            return monthName;
        case Part::MonthAbbr:
            return monthName.substr(0, 3);
        case Part::Month2:
            return fmt::format("{:02}", date.tm_mon + 1);
        case Part::Month1:
            return std::to_string(date.tm_mon + 1);
        case Part::DayName:
            return dayName;
        case Part::DayAbbr:
            return dayName.substr(0, 3);
        case Part::Day2:
            return fmt::format("{:02}", date.tm_mday);
        case Part::Day1:
            return std::to_string(date.tm_mday);
        case Part::Hour2:
            return fmt::format("{:02}", hour);
        case Part::Hour1:
            return std::to_string(hour);
        case Part::Minute2:
            return fmt::format("{:02}", date.tm_min);
        case Part::Minute1:
            return std::to_string(date.tm_min);
        case Part::Second2:
            return fmt::format("{:02}", date.tm_sec);
        case Part::Second1:
            return std::to_string(date.tm_sec);
        case Part::AmPm:
            return morning ? "AM" : "PM";
        case Part::LowerAmPm:
            return morning ? "am" : "pm";
        case Part::AP:
            return morning ? "A" : "P";
        case Part::LowerAP:
            return morning ? "a" : "p";
    }
    // Every enumerator returns above; this only gives the function a value on the remaining path.
    return {};
}

}  // namespace

// For 5 March 2024, 14:07, "m/d/yy h:nn AM/PM" gives "3/5/24 2:07 PM". An empty pattern gives an
// empty text.
std::string FormatDatePattern(const std::tm& date, std::string_view pattern) {
    std::vector<Token> tokens = Tokenize(pattern);
    ResolveMinutes(tokens);
    const bool twelveHour = HasTwelveHourClock(tokens);
    std::string text;
    for (const Token& token : tokens) text += Render(token, date, twelveHour);
    return text;
}

}  // namespace pellora
