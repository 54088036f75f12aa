// The date patterns of the PDF header and footer "datetime" items, such as
// "MM/DD/YYYY hh:mm": letters name parts of the date (in either case), "m"
// after an hour or before seconds means minutes, everything else is copied.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace pellora {

// Tokens: yyyy yy, mmmm mmm mm m (month, or minutes next to an hour or
// seconds), dddd ddd dd d, hh h, nn n, ss s, AM/PM am/pm A/P a/p (twelve-hour
// clock when present). A backslash copies the next character; text in double
// quotes is copied as it stands.
std::string FormatDatePattern(const std::tm& date, std::string_view pattern);

}  // namespace pellora
