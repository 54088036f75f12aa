/*
 * Turns text into what the request pipeline works with: batch output into rows, and setting texts
 * into numbers. The two numeric readers differ in what they tolerate, one falling back on text
 * that is not a number and the other raising, and both raise through the same helper.
 */
#include "server/request/RequestText.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "server/request/RequestErrors.h"

#include <cmath>
#include <limits>

namespace pellora {
namespace {

[[noreturn]] void BadSetting(std::string_view key, std::string_view value, const std::string& problem) {
    throw PelloraError(kErrorBadNumericSetting, ServerSource("Message", "SendMailMSSQL"),
                       "The setting " + std::string(key) + " (\"" + std::string(value) + "\") " + problem +
                           " Please check configuration settings for Pellora.");
}

}  // namespace

std::vector<std::string> ResultSetRows(std::string_view output) {
    std::vector<std::string> rows = SplitText(output, "\r\n");
    // The caller gets at least one row: empty output becomes an empty string here and a single
    // space below.
    if (rows.empty()) rows.emplace_back();
    for (std::string& row : rows)
        if (row.empty()) row = " ";
    return rows;
}

std::int16_t NumericSettingOr(std::string_view key, std::string_view value, std::int16_t fallback) {
    const std::optional<double> number = ParseNumber(value);
    if (!number) return fallback;
    const double rounded = std::nearbyint(*number);
    // Written as a negated test so that a NaN, which fails both comparisons, is refused too;
    // 32767.4 has become 32767 and passes.
    if (!(rounded >= std::numeric_limits<std::int16_t>::min() && rounded <= std::numeric_limits<std::int16_t>::max()))
        BadSetting(key, value, "is outside the range of a 16-bit whole number.");
    return static_cast<std::int16_t>(rounded);
}

double RequiredNumericSetting(std::string_view key, std::string_view value, double blankValue) {
    if (IsBlankText(value)) return blankValue;
    const std::optional<double> number = ParseNumber(value);
    if (!number) BadSetting(key, value, "is not a number.");
    return *number;
}

}  // namespace pellora
