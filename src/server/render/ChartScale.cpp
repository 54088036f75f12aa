/*
 * Does the arithmetic of a chart's axis, number texts, layout and pie angles, without drawing. The
 * functions keep no state between calls; FormatTick takes the step that NiceScale chose, and both
 * formatters group their digits through Grouped.
 */
#include "server/render/ChartScale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace pellora {
namespace {

// Digits of a number as to_chars wrote them, with "," every three integer digits.
std::string Grouped(std::string_view digits) {
    std::string out;
    std::size_t at = 0;
    if (!digits.empty() && digits[0] == '-') {
        out += '-';
        at = 1;
    }
    const std::size_t point = std::min(digits.find_first_of(".e", at), digits.size());
    for (std::size_t i = at; i < point; ++i) {
        // Counts digits back from the point: "-1234567" becomes "-1,234,567". The test against
        // `at` keeps a comma from following the sign, as in "-,123".
        if (i > at && (point - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out.append(digits.substr(point));
    return out;
}

}  // namespace

ValueScale NiceScale(double low, double high, std::size_t maxTicks) {
    if (!std::isfinite(low) || !std::isfinite(high) || maxTicks == 0)
        throw std::invalid_argument("NiceScale needs finite bounds and ticks");
    low = std::min(low, 0.0);
    high = std::max(high, 0.0);
    // Only when both bounds are zero by now; the axis then runs from 0 to 1 instead of having no
    // length.
    if (low == high) high = 1;
    const double rough = (high - low) / static_cast<double>(maxTicks);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10 * power;
    // For 0 to 870 with 5 ticks, rough is 174 and power 100, so 2 is the first factor that fits:
    // the step is 200 and the axis ends at 1000. Above 5 times the power, the preset 10 stands.
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough * (1 - 1e-9)) {
            step = factor * power;
            break;
        }
    ValueScale scale;
    scale.Step = step;
    // The small offsets keep rounding error from pushing a bound that is already a multiple of the
    // step out by another step.
    scale.Low = std::floor(low / step + 1e-9) * step;
    scale.High = std::ceil(high / step - 1e-9) * step;
    const auto intervals = static_cast<std::size_t>(std::llround((scale.High - scale.Low) / step));
    for (std::size_t i = 0; i <= intervals; ++i) {
        // Multiplying from Low keeps rounding errors from adding up over the ticks, and a tick
        // that is nearly zero is made exactly zero.
        const double tick = scale.Low + static_cast<double>(i) * step;
        scale.Ticks.push_back(std::abs(tick) < step * 1e-9 ? 0.0 : tick);
    }
    return scale;
}

std::string FormatTick(double value, double step) {
    // A step of 0.05 gives 2 decimals; a step of 200 gives -2, clamped to 0.
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 15);
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
    std::string_view text(digits, static_cast<std::size_t>(end - digits));
    // A small negative value can round to "-0.00", which loses its sign here.
    if (text.find_first_not_of("-0.") == std::string_view::npos && text.starts_with('-')) text.remove_prefix(1);
    return Grouped(text);
}

std::string FormatValue(double value) {
    char digits[64];
    // From 1e15 up the shortest form may have an exponent, so it is left ungrouped; NaN and
    // infinity go that way too.
    const bool plain = std::abs(value) < 1e15;
    const auto end = plain ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr
                           : std::to_chars(digits, digits + sizeof digits, value).ptr;
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    return plain ? Grouped(text) : std::string(text);
}

ChartLayout LayOut(const ChartFrame& frame) {
    ChartLayout layout;
    const double inner = frame.Width - 2 * frame.Margin;
    layout.Title = {frame.Margin, frame.Margin, inner, frame.TitleHeight};
    double top = frame.Margin + (frame.TitleHeight > 0 ? frame.TitleHeight + frame.Margin : 0);
    double bottom = frame.Height - frame.Margin;
    if (frame.LegendHeight > 0) {
        layout.Legend = {frame.Margin, bottom - frame.LegendHeight, inner, frame.LegendHeight};
        bottom = layout.Legend.Y - frame.Margin;
    }
    const double left = frame.Margin + frame.LeftLabels + (frame.LeftLabels > 0 ? frame.Margin / 2 : 0);
    bottom -= frame.BottomLabels + (frame.BottomLabels > 0 ? frame.Margin / 2 : 0);
    // Room for the last tick label's overhang on the right.
    const double right = frame.Width - frame.Margin * 1.5;
    // The floor of 1 keeps the plot's size positive even when the labels need more room than the
    // picture has.
    layout.Plot = {left, top, std::max(1.0, right - left), std::max(1.0, bottom - top)};
    return layout;
}

Box CategoryBand(std::size_t index, std::size_t count, double start, double span) {
    // Four categories over 400 pixels from 50 have bands of 100 and gaps of 20, so index 1 starts
    // at 160 and is 80 wide. Y and Height are returned as zero.
    const double band = span / static_cast<double>(std::max<std::size_t>(count, 1));
    const double gap = band / 5;
    return {start + band * static_cast<double>(index) + gap / 2, 0, band - gap, 0};
}

std::size_t LabelStep(std::size_t count, double labelExtent, double span) {
    if (count == 0 || span <= 0) return 1;
    const double perLabel = span / static_cast<double>(count);
    // Thirty labels 40 long over 600 pixels have 20 each and need 50, so every third is shown.
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(labelExtent * 1.25 / perLabel)));
}

std::vector<Box> LegendEntries(const std::vector<double>& widths, double width, double rowHeight, double gap) {
    std::vector<Box> entries;
    std::size_t rowStart = 0;
    double x = 0, y = 0;
    auto centreRow = [&](std::size_t end) {
        // x already includes the gap after the last entry. This has to run before x is reset for
        // the next row.
        const double used = x - gap;
        const double shift = std::max(0.0, (width - used) / 2);
        for (std::size_t i = rowStart; i < end; ++i) entries[i].X += shift;
        rowStart = end;
    };
    for (double w : widths) {
        // Without the x > 0 test, an entry wider than `width` would leave an empty row above it.
        if (x > 0 && x + w > width) {
            centreRow(entries.size());
            x = 0;
            y += rowHeight;
        }
        entries.push_back({x, y, w, rowHeight});
        x += w + gap;
    }
    centreRow(entries.size());
    return entries;
}

std::vector<double> PieAngles(const std::vector<double>& values) {
    double total = 0;
    for (double value : values) {
        // Written as a negation so that NaN is refused too: a caller has to replace the NaN of a
        // NULL first.
        if (!(value >= 0)) throw std::invalid_argument("a pie slice below zero");
        total += value;
    }
    if (!(total > 0)) throw std::invalid_argument("a pie without a positive total");
    std::vector<double> angles{0};
    double sum = 0;
    // Values 1, 1 and 2 give 0, pi/2, pi and 2 pi: one angle more than there are slices.
    for (double value : values) {
        sum += value;
        angles.push_back(2 * std::numbers::pi * sum / total);
    }
    return angles;
}

}  // namespace pellora
