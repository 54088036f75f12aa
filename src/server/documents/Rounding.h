// Rounding of measures and sizes in the document writers: to the nearest whole
// number with halves going to the even neighbour, as every measure of the
// PDF, RTF and spreadsheet outputs is rounded.
#pragma once

#include <cmath>

namespace pellora {

inline double RoundHalfEven(double value) {
    if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
    return std::round(value);
}

}  // namespace pellora
