// Number texts as settings and definitions write them: optional blanks, an
// optional sign, digits with an optional decimal point, an optional exponent.
// Parsing never depends on the process locale.
#pragma once

#include <optional>
#include <string_view>

namespace pellora {

std::optional<double> ParseNumber(std::string_view text);

inline bool IsNumeric(std::string_view text) { return ParseNumber(text).has_value(); }

}  // namespace pellora
