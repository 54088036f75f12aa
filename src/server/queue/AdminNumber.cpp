/*
 * Reads one whole-number setting of the queue: a blank one takes its default, a bad one stops with
 * an error naming the setting and its range.
 */
#include "server/queue/AdminNumber.h"

#include "common/Error.h"
#include "common/TextTools.h"
#include "server/settings/INIFile.h"

#include <charconv>
#include <string>
#include <string_view>

namespace pellora {

std::uint64_t AdminWholeNumber(const INIFile& admin, const char* key, std::uint64_t fallback, std::uint64_t low,
                               std::uint64_t high, int errorNumber) {
    const std::string setting = admin.GetSetting(key);  // the view below must not outlive it
    const std::string_view text = TrimSpaces(setting);
    // The fallback is returned as given, not held to the range.
    if (text.empty()) return fallback;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned value from_chars takes no sign, and it stops at the first non-digit: "-1"
    // and a number past 64 bits fail in ec, "12x" leaves end short.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw PelloraError(errorNumber, ServerSource("INIFile", "LoadAdminIni"),
                           "Parameter " + std::string(key) + " is " + std::string(text) +
                               ". It must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high) + ". Section ADMIN:Pellora.");
    return value;
}

}  // namespace pellora
