/*
 * Reads the two output limits from the settings and keeps running totals against them.
 * ReadOutputLimits supplies the numbers, and Charge and ChargeImage test before they add, so a
 * refused amount leaves the totals as they were. The byte total therefore stays at or below a
 * nonzero limit, which RemainingBytes relies on for its subtraction.
 */
#include "server/format/OutputBudget.h"

#include "common/Error.h"
#include "common/TextTools.h"
#include "server/format/FormatErrors.h"

#include <charconv>
#include <limits>
#include <string>

namespace pellora {
namespace {

std::uint64_t ParseLimit(const INIFile& section, const std::string& key, const char* unit, std::uint64_t fallback) {
    const std::string_view value = Trim(section.GetSetting(key), kWhitespace);
    if (value.empty()) return fallback;
    std::uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    // Both tests are needed: the error code covers "-1" and numbers past 64 bits, while "12MB"
    // parses as 12 without an error and is caught because `end` stops at the M.
    if (ec != std::errc() || end != value.data() + value.size())
        throw PelloraError(kErrorBadOutputLimit, ServerSource("INIFile", "LoadSQLIni"),
                           "Parameter " + key + " needs to be a whole number" + unit +
                               " (0 for no limit). Please check configuration settings for Pellora.");
    return limit;
}

[[noreturn]] void RaiseOverLimit(std::uint64_t limit) {
    throw PelloraError(kErrorMessageTooLarge, ServerSource("OutputBudget", "Charge"),
                       "The message is larger than the limit of " + std::to_string(limit) +
                           " bytes (setting MaxMessageBytes).");
}

}  // namespace

OutputLimits ReadOutputLimits(const INIFile& section) {
    OutputLimits limits;
    limits.MaxMessageBytes = ParseLimit(section, "MaxMessageBytes", " of bytes", kDefaultMaxMessageBytes);
    limits.MaxInlineImages = ParseLimit(section, "MaxInlineImages", "", kDefaultMaxInlineImages);
    return limits;
}

void OutputBudget::Charge(std::size_t bytes) {
    // Comparing with what is left, not with bytes_ + bytes, cannot wrap around. With a limit of
    // 100 and 90 counted, 10 more pass and 11 raise.
    if (limits_.MaxMessageBytes > 0 && bytes > RemainingBytes()) RaiseOverLimit(limits_.MaxMessageBytes);
    bytes_ += bytes;
}

void OutputBudget::CheckSize(std::uint64_t bytes) const {
    if (limits_.MaxMessageBytes > 0 && bytes > limits_.MaxMessageBytes) RaiseOverLimit(limits_.MaxMessageBytes);
}

void OutputBudget::ChargeImage() {
    // With a limit of 2, images_ is 0 and 1 for the first two calls, and the third raises.
    if (limits_.MaxInlineImages > 0 && images_ >= limits_.MaxInlineImages)
        throw PelloraError(kErrorTooManyInlineImages, ServerSource("OutputBudget", "ChargeImage"),
                           "The request makes more than " + std::to_string(limits_.MaxInlineImages) +
                               " inline images (setting MaxInlineImages).");
    ++images_;
}

void OutputBudget::RaiseTooLarge() const { RaiseOverLimit(limits_.MaxMessageBytes); }

std::uint64_t OutputBudget::RemainingBytes() const {
    if (limits_.MaxMessageBytes == 0) return std::numeric_limits<std::uint64_t>::max();
    return limits_.MaxMessageBytes - bytes_;
}

}  // namespace pellora
