// The queue's whole-number settings of [ADMIN:Pellora], read by one rule.
#pragma once

#include <cstdint>

namespace pellora {

class INIFile;

// The setting `key` as a whole number from `low` to `high`, `fallback` when
// it is blank; anything else raises `errorNumber` naming the range.
std::uint64_t AdminWholeNumber(const INIFile& admin, const char* key, std::uint64_t fallback, std::uint64_t low,
                               std::uint64_t high, int errorNumber);

}  // namespace pellora
