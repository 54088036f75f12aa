// Error numbers raised while reading what a batch returned: its meta data
// comments, their chart elements and the colours they name.
#pragma once

#include <cstdint>

namespace pellora {

// A title, comments or footnote longer than 2000 characters.
inline constexpr std::int32_t kErrorMetaDataTooLong = 50079;
// A colour component that is not a whole number from 0 to 255.
inline constexpr std::int32_t kErrorBadColor = 50084;
// A chart element that cannot be read (ParseChartElement).
inline constexpr std::int32_t kErrorBadChartElement = 50087;
// A chart element its statement's rows cannot feed: a missing column, a
// series that holds no numbers, more categories than a chart shows.
inline constexpr std::int32_t kErrorChartData = 50088;
// The drawing library could not draw a chart.
inline constexpr std::int32_t kErrorChartDrawing = 50089;

}  // namespace pellora
