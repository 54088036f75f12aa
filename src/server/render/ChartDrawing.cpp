/*
 * Builds the one ChartDrawing on first use; a load that throws is tried again at the next call.
 */
#include "server/render/ChartDrawing.h"

namespace pellora {

const ChartDrawing& Drawing() {
    static const ChartDrawing libraries;
    return libraries;
}

}  // namespace pellora
