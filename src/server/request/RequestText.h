// Text helpers of the request pipeline: the rows of the "resultset" call mode
// and the numeric settings that a request falls back on.
#pragma once

#include "common/TextCase.h"
#include "common/TextTools.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The rows of the "resultset" call mode: the text split at CR LF, an empty
// line given as a single space.
std::vector<std::string> ResultSetRows(std::string_view output);

// A setting read as a 16-bit whole number, rounded half to even as the
// settings' writers expect; `fallback` when the setting is not numeric.
// A number outside the 16-bit range raises 50602 naming the setting.
std::int16_t NumericSettingOr(std::string_view key, std::string_view value, std::int16_t fallback);

// A setting that must be numeric (blank counts as `blankValue`); anything
// else raises 50602 naming the setting.
double RequiredNumericSetting(std::string_view key, std::string_view value, double blankValue);

}  // namespace pellora
