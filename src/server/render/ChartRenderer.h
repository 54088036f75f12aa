// Draws a chart as a PNG picture. The drawing library stays behind this
// interface (CairoChartRenderer.cpp holds every call to cairo and pango);
// the axes, ticks and layout come from ChartScale.
#pragma once

#include "server/render/ChartData.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace pellora {

// Colours told apart with every common colour-vision deficiency (Okabe and
// Ito), as 0xRRGGBB; series and pie slices take them in order.
inline constexpr std::array<std::uint32_t, 8> kChartPalette = {0x0072B2, 0xE69F00, 0x009E73, 0xCC79A7,
                                                               0x56B4E9, 0xD55E00, 0xF0E442, 0x000000};

// A picture `scale` times the chart's CSS size, so that it stays sharp on
// screens of that many pixels per CSS pixel.
inline constexpr int kChartPixelScale = 2;

class ChartRenderer {
public:
    virtual ~ChartRenderer() = default;
    // The PNG bytes of the chart, Options.Width x Options.Height times kChartPixelScale.
    virtual std::string DrawPng(const ChartData& data) const = 0;
};

// The renderer on cairo and pango.
std::unique_ptr<ChartRenderer> MakeChartRenderer();

}  // namespace pellora
