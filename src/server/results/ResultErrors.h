// Error numbers raised while reading what a batch returned: its meta data
// comments and the colours they name.
#pragma once

#include <cstdint>

namespace pellora {

// A title, comments or footnote longer than 2000 characters.
inline constexpr std::int32_t kErrorMetaDataTooLong = 50079;
// A colour component that is not a whole number from 0 to 255.
inline constexpr std::int32_t kErrorBadColor = 50084;

}  // namespace pellora
