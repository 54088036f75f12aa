// Colours of the DOC and XLS format settings, written in colour-table
// notation ("\\redR\\greenG\\blueB"), as one number for the writers.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellora {

// red + 256 * green + 65536 * blue; a missing component is 0. A component that
// is not a whole number from 0 to 255 raises 50084.
std::uint32_t ParseColor(std::string_view color);

}  // namespace pellora
