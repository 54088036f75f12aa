// The parts of a chart that are ours rather than the drawing library's: the
// value axis (round ticks), how numbers read on it, and where the title, plot,
// legend and bars go. Plain arithmetic, so each can be tested alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pellora {

// A value axis from Low to High in steps of Step; Ticks holds every step.
struct ValueScale {
    double Low = 0;
    double High = 1;
    double Step = 1;
    std::vector<double> Ticks;

    // Where `value` falls from 0 (Low) to 1 (High).
    double Fraction(double value) const { return (value - Low) / (High - Low); }
};

// An axis that holds `low` to `high` (and zero) with at most `maxTicks`
// intervals of 1, 2 or 5 times a power of ten.
ValueScale NiceScale(double low, double high, std::size_t maxTicks);

// `value` with thousands separators and as many decimals as `step` needs
// ("12,500", "0.25", "-1,000,000").
std::string FormatTick(double value, double step);

// `value` as data shows it: shortest exact form, thousands separators.
std::string FormatValue(double value);

struct Box {
    double X = 0, Y = 0, Width = 0, Height = 0;
    double Right() const { return X + Width; }
    double Bottom() const { return Y + Height; }
};

// Heights and widths of what surrounds the plot, in the picture's pixels.
struct ChartFrame {
    double Width = 0, Height = 0;  // the whole picture
    double Margin = 0;
    double TitleHeight = 0;        // 0: no title
    double LegendHeight = 0;       // 0: no legend
    double LeftLabels = 0;         // widest label left of the plot
    double BottomLabels = 0;       // tallest label under it
};

struct ChartLayout {
    Box Title, Plot, Legend;
};

// Title on top, legend at the bottom, the plot in what is left after its labels.
ChartLayout LayOut(const ChartFrame& frame);

// The band of category `index` of `count` along `span` pixels from `start`,
// with a gap of a fifth of a band shared on both sides.
Box CategoryBand(std::size_t index, std::size_t count, double start, double span);

// Show every n-th category label so that labels `labelExtent` long (plus a
// gap) fit along `span`.
std::size_t LabelStep(std::size_t count, double labelExtent, double span);

// Legend entries of the given widths laid out left to right, wrapping into
// rows of `rowHeight` within `width`; the X and Y of each entry, rows centred.
std::vector<Box> LegendEntries(const std::vector<double>& widths, double width, double rowHeight, double gap);

// The angles (radians, clockwise from twelve o'clock) at which each slice of
// a pie starts, plus the end of the last; values must be >= 0 with a sum > 0.
std::vector<double> PieAngles(const std::vector<double>& values);

}  // namespace pellora
