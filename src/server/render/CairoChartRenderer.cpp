// The chart renderer on cairo (shapes), pango (text) and libpng (the file),
// each called through the table ChartDrawing loads with the first chart.
// Everything is drawn in CSS pixels on a surface kChartPixelScale times larger.
#include "server/render/ChartRenderer.h"

#include "common/Error.h"
#include "server/render/ChartScale.h"
#include "server/results/ResultErrors.h"

#include "server/render/ChartDrawing.h"

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace pellora {
namespace {

// Each handle type is paired with the release function of its own library, reached through the
// loaded table. unique_ptr calls these only for a handle that is not null.
struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { Drawing().cairo_surface_destroy(surface); }
};
struct ContextFree {
    void operator()(cairo_t* context) const { Drawing().cairo_destroy(context); }
};
// A PangoLayout is a GObject, so it is released by dropping its reference and not by a pango call.
struct ObjectFree {
    void operator()(void* object) const { Drawing().g_object_unref(object); }
};
struct FontFree {
    void operator()(PangoFontDescription* font) const { Drawing().pango_font_description_free(font); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;
using Layout = std::unique_ptr<PangoLayout, ObjectFree>;
using Font = std::unique_ptr<PangoFontDescription, FontFree>;

// Sizes are in CSS pixels. Half the margin also serves as the gap between the plot and its labels.
constexpr double kMargin = 12;
constexpr double kTextSize = 12;
constexpr double kTitleSize = 15;
constexpr double kSwatch = 10;
constexpr std::size_t kMaxTicks = 6;
constexpr std::uint32_t kTextColor = 0x333333;
constexpr std::uint32_t kGridColor = 0xDDDDDD;
constexpr std::uint32_t kAxisColor = 0x888888;

// Splits 0xRRGGBB into the 0 to 1 channels cairo expects: 0x333333 gives 51 / 255 = 0.2 for each.
// The colour stays set on the context until the next call, so drawing code sets its own before
// each shape.
void SetColor(cairo_t* cr, std::uint32_t rgb, double alpha = 1) {
    Drawing().cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                          alpha);
}

// Wraps around when there are more series than colours. Shapes and legend swatches pass the same
// index, which is what makes their colours agree.
std::uint32_t SeriesColor(std::size_t index) { return kChartPalette[index % kChartPalette.size()]; }

enum class Align { Left, Centre, Right };

// Text set with pango: measured, then drawn at a point.
class Text {
public:
    // Does all the measuring up front, so a Text can be made just to learn its size and then
    // dropped. A maxWidth of zero or less means no limit.
    Text(cairo_t* cr, const std::string& text, double size, bool bold, double maxWidth = -1)
        : cr_(cr), layout_(Drawing().pango_cairo_create_layout(cr)) {
        if (!layout_) throw std::runtime_error("pango could not make a layout");
        Font font(Drawing().pango_font_description_from_string("Sans"));
        // An absolute size is in pixels and not points, so it does not depend on a font
        // resolution. Pango counts in units of 1/PANGO_SCALE.
        Drawing().pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        if (bold) Drawing().pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
        Drawing().pango_layout_set_font_description(layout_.get(), font.get());
        if (maxWidth > 0) {
            Drawing().pango_layout_set_width(layout_.get(), static_cast<int>(maxWidth * PANGO_SCALE));
            // Text wider than the limit is cut at its end with an ellipsis, so Width() then
            // reports the shortened text.
            Drawing().pango_layout_set_ellipsize(layout_.get(), PANGO_ELLIPSIZE_END);
        }
        // Keeps a line break in the data from starting a second line, which would make the text
        // taller than the room planned for it.
        Drawing().pango_layout_set_single_paragraph_mode(layout_.get(), TRUE);
        Drawing().pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
        PangoRectangle ink, logical;
        // The logical rectangle is used since it covers the full line height; the ink rectangle
        // would vary with the letters in the text.
        Drawing().pango_layout_get_pixel_extents(layout_.get(), &ink, &logical);
        width_ = logical.width;
        height_ = logical.height;
    }

    double Width() const { return width_; }
    double Height() const { return height_; }

    // Draws with its top at `y`, its left, centre or right at `x`.
    void Draw(double x, double y, Align align, std::uint32_t color = kTextColor) const {
        // For a text 40 wide at x = 100, the left edge is 100 for Left, 80 for Centre and 60 for
        // Right.
        const double left = align == Align::Left ? x : align == Align::Centre ? x - width_ / 2 : x - width_;
        SetColor(cr_, color);
        Drawing().cairo_move_to(cr_, left, y);
        Drawing().pango_cairo_show_layout(cr_, layout_.get());
    }

private:
    // Borrowed, not owned: the context must outlive the Text.
    cairo_t* cr_;
    Layout layout_;
    double width_ = 0, height_ = 0;
};

// Starts from 0, not from the first value, so the scale includes the zero line that bars and areas
// grow from: 5 and 8 give 0, -3 and 4 give -3. NaN marks a NULL and is skipped; a chart with no
// values gives 0.
double Lowest(const ChartData& data) {
    double low = 0;
    for (const ChartSeries& series : data.Series)
        for (double v : series.Values)
            if (!std::isnan(v)) low = std::min(low, v);
    return low;
}

// The counterpart of Lowest: values that are all negative give 0, so zero is then the upper end of
// the range.
double Highest(const ChartData& data) {
    double high = 0;
    for (const ChartSeries& series : data.Series)
        for (double v : series.Values)
            if (!std::isnan(v)) high = std::max(high, v);
    return high;
}

// Draws one chart in two passes: the title, legend and labels are measured first, LayOut turns
// those sizes into boxes, and then each part is drawn into its box. It keeps a reference to the
// data and a borrowed context, so both must outlive it.
class ChartDrawing {
public:
    ChartDrawing(cairo_t* cr, const ChartData& data)
        : cr_(cr), data_(data), width_(data.Options.Width), height_(data.Options.Height) {}

    void Draw() {
        // A new image surface starts out as zero bytes, which is black in RGB24, so the whole of
        // it is painted white first.
        SetColor(cr_, 0xFFFFFF);
        Drawing().cairo_paint(cr_);
        // Title, legend and label sizes start at 0 and are filled in below only for the parts this
        // chart has.
        ChartFrame frame{width_, height_, kMargin, 0, 0, 0, 0};
        std::optional<Text> title;
        if (!data_.Options.Title.empty()) {
            title.emplace(cr_, data_.Options.Title, kTitleSize, true, width_ - 2 * kMargin);
            frame.TitleHeight = title->Height();
        }
        const std::vector<std::string> legend = LegendNames();
        std::vector<Box> entries;
        if (!legend.empty()) {
            // An entry is as wide as its swatch, a gap of 6 and its name, with the name held to a
            // third of the chart. Finish draws with the same gap and limit, so the two must change
            // together.
            std::vector<double> widths;
            for (const std::string& name : legend)
                widths.push_back(kSwatch + 6 + Text(cr_, name, kTextSize, false, width_ / 3).Width());
            entries = LegendEntries(widths, width_ - 2 * kMargin, kTextSize * 1.6, 16);
            // The boxes are relative to the legend's own corner, so the bottom of the last one is
            // the height to reserve. back() is valid here because the legend has at least one
            // name.
            frame.LegendHeight = entries.back().Bottom();
        }
        // A pie has no axes, so it leaves before the scale is made and its label sizes stay 0.
        if (data_.Options.Type == ChartType::Pie) {
            const ChartLayout layout = LayOut(frame);
            DrawPie(layout.Plot);
            Finish(title, layout, legend, entries);
            return;
        }
        const ValueScale scale = NiceScale(Lowest(data_), Highest(data_), kMaxTicks);
        const bool horizontal = data_.Options.Type == ChartType::Bar;
        // Measured with the same format and step as DrawValueAxis prints, so the reserved column
        // fits the widest label.
        double widestTick = 0;
        for (double tick : scale.Ticks)
            widestTick = std::max(widestTick, Text(cr_, FormatTick(tick, scale.Step), kTextSize, false).Width());
        // A capital and a descender stand in for any label, to get the height of one line.
        const double labelHeight = Text(cr_, "Ag", kTextSize, false).Height();
        if (horizontal) {
            // Long names may take at most 30% of the width, 180 of 600; DrawCategoryLabels gets
            // the same figure and shortens them to it.
            frame.LeftLabels = std::min(WidestCategory(), width_ * 0.3);
            frame.BottomLabels = labelHeight;
        } else {
            frame.LeftLabels = widestTick;
            frame.BottomLabels = labelHeight;
        }
        const ChartLayout layout = LayOut(frame);
        // The grid goes first so that bars, areas and lines are painted over it.
        DrawValueAxis(layout.Plot, scale, horizontal);
        DrawCategoryLabels(layout.Plot, horizontal, frame.LeftLabels);
        // Under the bars, which start at zero; over lines and areas, which cross it.
        if (data_.Options.Type == ChartType::Bar || data_.Options.Type == ChartType::Column) {
            DrawBaseline(layout.Plot, scale, horizontal);
            DrawBars(layout.Plot, scale, horizontal);
        } else {
            DrawLines(layout.Plot, scale, data_.Options.Type == ChartType::Area);
            DrawBaseline(layout.Plot, scale, horizontal);
        }
        Finish(title, layout, legend, entries);
    }

private:
    // The order matters: entry i is drawn with colour i, so names must follow the order of the
    // slices or series. A single series gets no legend, as there is nothing to tell apart.
    std::vector<std::string> LegendNames() const {
        if (data_.Options.Type == ChartType::Pie) return data_.Categories;
        if (data_.Series.size() < 2) return {};
        std::vector<std::string> names;
        for (const ChartSeries& series : data_.Series) names.push_back(series.Name);
        return names;
    }

    double WidestCategory() const {
        double widest = 0;
        for (const std::string& category : data_.Categories)
            widest = std::max(widest, Text(cr_, category, kTextSize, false).Width());
        return widest;
    }

    // Draws the title and legend, the parts common to all chart types. The legend names and entry
    // boxes run in parallel, one box per name.
    void Finish(const std::optional<Text>& title, const ChartLayout& layout, const std::vector<std::string>& legend,
                const std::vector<Box>& entries) {
        if (title) title->Draw(width_ / 2, layout.Title.Y, Align::Centre, 0x000000);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Box& entry = entries[i];
            const double x = layout.Legend.X + entry.X, y = layout.Legend.Y + entry.Y;
            const Text name(cr_, legend[i], kTextSize, false, width_ / 3);
            SetColor(cr_, SeriesColor(i));
            // Centres the swatch on the line of text: with a name 18 high it starts 4 below the
            // top of the entry.
            Drawing().cairo_rectangle(cr_, x, y + (name.Height() - kSwatch) / 2, kSwatch, kSwatch);
            Drawing().cairo_fill(cr_);
            name.Draw(x + kSwatch + 6, y, Align::Left);
        }
    }

    void DrawValueAxis(const Box& plot, const ValueScale& scale, bool horizontal) {
        Drawing().cairo_set_line_width(cr_, 1);
        for (double tick : scale.Ticks) {
            const Text label(cr_, FormatTick(tick, scale.Step), kTextSize, false);
            // Set again for each tick, because drawing the previous label left the text colour on
            // the context.
            SetColor(cr_, kGridColor);
            if (horizontal) {
                const double x = std::round(plot.X + scale.Fraction(tick) * plot.Width) + 0.5;
                Drawing().cairo_move_to(cr_, x, plot.Y);
                Drawing().cairo_line_to(cr_, x, plot.Bottom());
                Drawing().cairo_stroke(cr_);
                label.Draw(x, plot.Bottom() + kMargin / 2, Align::Centre);
            } else {
                // y grows downwards, so the fraction is taken off the bottom: bottom 300, height
                // 200 and fraction 0.25 give 250, then 250.5.
                const double y = std::round(plot.Bottom() - scale.Fraction(tick) * plot.Height) + 0.5;
                Drawing().cairo_move_to(cr_, plot.X, y);
                Drawing().cairo_line_to(cr_, plot.Right(), y);
                Drawing().cairo_stroke(cr_);
                label.Draw(plot.X - kMargin / 2, y - label.Height() / 2, Align::Right);
            }
        }
    }

    // Uses the same rounding as DrawValueAxis, so the baseline lies exactly on the grid line of a
    // tick at zero.
    void DrawBaseline(const Box& plot, const ValueScale& scale, bool horizontal) {
        SetColor(cr_, kAxisColor);
        Drawing().cairo_set_line_width(cr_, 1);
        if (horizontal) {
            const double x = std::round(plot.X + scale.Fraction(0) * plot.Width) + 0.5;
            Drawing().cairo_move_to(cr_, x, plot.Y);
            Drawing().cairo_line_to(cr_, x, plot.Bottom());
        } else {
            const double y = std::round(plot.Bottom() - scale.Fraction(0) * plot.Height) + 0.5;
            Drawing().cairo_move_to(cr_, plot.X, y);
            Drawing().cairo_line_to(cr_, plot.Right(), y);
        }
        Drawing().cairo_stroke(cr_);
    }

    void DrawCategoryLabels(const Box& plot, bool horizontal, double labelWidth) {
        const std::size_t count = data_.Categories.size();
        const double span = horizontal ? plot.Height : plot.Width;
        const double band = span / static_cast<double>(count);
        // The room one label needs along the axis: its height beside the bars, its width below the
        // columns. That width is capped at the band or 60, whichever is larger, so one long name
        // does not thin out all the labels: widest 200 with a band of 30 counts as 60.
        const double extent = horizontal ? Text(cr_, "Ag", kTextSize, false).Height()
                                         : std::min(WidestCategory(), std::max(band, 60.0));
        const std::size_t step = LabelStep(count, extent, span);
        // Labels are drawn for every step-th category only. The step must be at least 1, or the
        // loop would not advance.
        for (std::size_t i = 0; i < count; i += step) {
            // Bands are laid out along one axis, so for a horizontal chart slot.X and slot.Width
            // are a vertical position and height.
            const Box slot = CategoryBand(i, count, horizontal ? plot.Y : plot.X, span);
            const double centre = slot.X + slot.Width / 2;
            if (horizontal) {
                const Text label(cr_, data_.Categories[i], kTextSize, false, labelWidth);
                label.Draw(plot.X - kMargin / 2, centre - label.Height() / 2, Align::Right);
            } else {
                // A label may spread over the bands of the skipped ones, less 5% to keep
                // neighbours apart: a band of 20 and a step of 3 give 57.
                const Text label(cr_, data_.Categories[i], kTextSize, false, band * static_cast<double>(step) * 0.95);
                label.Draw(centre, plot.Bottom() + kMargin / 2, Align::Centre);
            }
        }
    }

    // Shares each category's slot equally among the series: a slot 60 wide with three series gives
    // bars of 20, the second starting 20 in. Values are read by category index, so each series
    // needs a value or NaN for each category.
    void DrawBars(const Box& plot, const ValueScale& scale, bool horizontal) {
        const std::size_t count = data_.Categories.size();
        const std::size_t series = data_.Series.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Box slot = CategoryBand(i, count, horizontal ? plot.Y : plot.X, horizontal ? plot.Height : plot.Width);
            const double each = slot.Width / static_cast<double>(series);
            for (std::size_t s = 0; s < series; ++s) {
                const double value = data_.Series[s].Values[i];
                // A NULL leaves its place empty; the other bars of the slot do not move up.
                if (std::isnan(value)) continue;
                // A bar runs between zero and its value in either direction. Taking the smaller or
                // larger end and the absolute difference keeps the rectangle's size positive for
                // negative values too.
                const double from = scale.Fraction(0), to = scale.Fraction(value);
                const double start = slot.X + each * static_cast<double>(s);
                SetColor(cr_, SeriesColor(s));
                if (horizontal)
                    Drawing().cairo_rectangle(cr_, plot.X + std::min(from, to) * plot.Width, start,
                                    std::abs(to - from) * plot.Width, each);
                else
                    Drawing().cairo_rectangle(cr_, start, plot.Bottom() - std::max(from, to) * plot.Height, each,
                                    std::abs(to - from) * plot.Height);
                Drawing().cairo_fill(cr_);
            }
        }
    }

    void DrawLines(const Box& plot, const ValueScale& scale, bool area) {
        const std::size_t count = data_.Categories.size();
        const double baseline = plot.Bottom() - scale.Fraction(0) * plot.Height;
        // Points sit in the middle of their category's band, which is where DrawCategoryLabels
        // centres the names.
        auto xOf = [&](std::size_t i) {
            const Box slot = CategoryBand(i, count, plot.X, plot.Width);
            return slot.X + slot.Width / 2;
        };
        auto yOf = [&](double v) { return plot.Bottom() - scale.Fraction(v) * plot.Height; };
        for (std::size_t s = 0; s < data_.Series.size(); ++s) {
            const std::vector<double>& values = data_.Series[s].Values;
            // Each run of values without a NULL is one stretch of line (and area).
            for (std::size_t i = 0; i < count;) {
                if (std::isnan(values[i])) {
                    ++i;
                    continue;
                }
                // One past the last value of the run: 1, NULL, 2, 3 gives the runs 0 to 1 and 2 to
                // 4, drawn with a gap between them.
                std::size_t end = i;
                while (end < count && !std::isnan(values[end])) ++end;
                if (area) {
                    // The outline goes up from the baseline, along the values and back down to it,
                    // so values below zero are filled up to the baseline.
                    Drawing().cairo_move_to(cr_, xOf(i), baseline);
                    for (std::size_t k = i; k < end; ++k) Drawing().cairo_line_to(cr_, xOf(k), yOf(values[k]));
                    Drawing().cairo_line_to(cr_, xOf(end - 1), baseline);
                    Drawing().cairo_close_path(cr_);
                    // Partly transparent, so the grid and the series drawn earlier show through.
                    SetColor(cr_, SeriesColor(s), 0.35);
                    Drawing().cairo_fill(cr_);
                }
                // The path is built anew because cairo_fill has cleared it, and this time without
                // the sides down to the baseline, which should not be stroked.
                for (std::size_t k = i; k < end; ++k)
                    (k == i ? Drawing().cairo_move_to : Drawing().cairo_line_to)(cr_, xOf(k), yOf(values[k]));
                SetColor(cr_, SeriesColor(s));
                Drawing().cairo_set_line_width(cr_, 2);
                Drawing().cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
                Drawing().cairo_stroke(cr_);
                // Up to 60 categories, each value also gets a dot; for a run of one value, which
                // has no line, the dot is what shows it. The stroke and each fill leave the path
                // empty, so no arc is joined to the one before.
                if (count <= 60)
                    for (std::size_t k = i; k < end; ++k) {
                        Drawing().cairo_arc(cr_, xOf(k), yOf(values[k]), 3, 0, 2 * std::numbers::pi);
                        Drawing().cairo_fill(cr_);
                    }
                // The run holds at least the value at i, so end is past i and the loop moves on.
                i = end;
            }
        }
    }

    // Draws the first series only, which must exist. A NULL becomes 0 rather than being dropped,
    // so that slice i keeps the colour and legend name of category i.
    void DrawPie(const Box& plot) {
        std::vector<double> values;
        for (double v : data_.Series.front().Values) values.push_back(std::isnan(v) ? 0 : v);
        const std::vector<double> angles = PieAngles(values);
        // The circle fits the shorter side of the plot: 400 by 300 gives a radius of 150, centred
        // in both directions.
        const double radius = std::min(plot.Width, plot.Height) / 2;
        const double cx = plot.X + plot.Width / 2, cy = plot.Y + plot.Height / 2;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] == 0) continue;
            // Clockwise from twelve o'clock: cairo's angles run clockwise from three.
            Drawing().cairo_move_to(cr_, cx, cy);
            // Slice i lies between angles i and i + 1, so PieAngles has to give one more angle
            // than there are values.
            Drawing().cairo_arc(cr_, cx, cy, radius, angles[i] - std::numbers::pi / 2, angles[i + 1] - std::numbers::pi / 2);
            Drawing().cairo_close_path(cr_);
            SetColor(cr_, SeriesColor(i));
            Drawing().cairo_fill(cr_);
        }
    }

    cairo_t* cr_;
    // A reference, not a copy: the chart's data must stay alive and unchanged while it is drawn.
    const ChartData& data_;
    double width_, height_;
};

// cairo's own PNG writer lets libpng try every row filter, which costs more
// than drawing the chart; flat charts compress as well with the "up" filter.
constexpr int kPngCompression = 6;

// Raises the same error number and source as a cairo failure, so callers handle one kind of error
// whichever library failed.
[[noreturn]] void FailPng(const std::string& what) {
    throw PelloraError(kErrorChartDrawing, ServerSource("Utilities", "DrawChart"), "Could not draw the chart: " + what);
}

// Owns libpng's two structs for one picture and collects the encoded bytes in memory. Made for a
// single Encode, which ends the picture and gives the bytes away.
class PngWriter {
public:
    // No error function is passed, so libpng's default handler jumps to the buffer that Encode
    // sets up.
    PngWriter() : png_(Drawing().png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) {
        if (png_) info_ = Drawing().png_create_info_struct(png_);
        // The destructor does not run for a constructor that throws, so whatever was made is
        // released here before raising.
        if (!png_ || !info_) {
            Drawing().png_destroy_write_struct(&png_, &info_);
            FailPng("libpng could not start a picture");
        }
    }
    ~PngWriter() { Drawing().png_destroy_write_struct(&png_, &info_); }
    // A copy would hold the same pointers, and the structs would be destroyed twice.
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // The RGB24 surface as an 8-bit RGB PNG.
    std::string Encode(cairo_surface_t* surface) {
        const int width = Drawing().cairo_image_surface_get_width(surface), height = Drawing().cairo_image_surface_get_height(surface);
        const int stride = Drawing().cairo_image_surface_get_stride(surface);
        const unsigned char* data = Drawing().cairo_image_surface_get_data(surface);
        // Declared before the setjmp, so it already exists when a failure jumps back there, and
        // the exception raised then frees it.
        std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
        // libpng reports its failures by a longjmp back here, from its own frames only.
        if (setjmp(*Drawing().png_set_longjmp_fn(png_, std::longjmp, sizeof(std::jmp_buf)))) FailPng("libpng could not write the picture");
        // Sends the output to bytes_ through Append instead of to a file.
        Drawing().png_set_write_fn(png_, &bytes_, &Append, nullptr);
        Drawing().png_set_IHDR(png_, info_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        Drawing().png_set_compression_level(png_, kPngCompression);
        Drawing().png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        Drawing().png_write_info(png_, info_);
        for (int y = 0; y < height; ++y) {
            // Rows are found by the stride, since cairo may pad a row beyond its 4 bytes per
            // pixel.
            const unsigned char* line = data + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                // RGB24 keeps a pixel as a 32-bit number in the machine's byte order, so it is
                // read as a number and shifted, which works for either order: 0x336699 gives 0x33,
                // 0x66, 0x99. The top byte is unused.
                std::memcpy(&pixel, line + 4 * x, 4);
                unsigned char* rgb = row.data() + 3 * x;
                rgb[0] = static_cast<unsigned char>(pixel >> 16);
                rgb[1] = static_cast<unsigned char>(pixel >> 8);
                rgb[2] = static_cast<unsigned char>(pixel);
            }
            Drawing().png_write_row(png_, row.data());
        }
        Drawing().png_write_end(png_, info_);
        // Moved out only after png_write_end, which writes the closing chunk; the writer has no
        // picture left afterwards.
        return std::move(bytes_);
    }

private:
    // Called by libpng for each piece of output, in order. The io pointer is the string given to
    // png_set_write_fn.
    static void Append(png_structp png, png_bytep data, png_size_t length) {
        static_cast<std::string*>(Drawing().png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string bytes_;
};

// Has no state of its own: the surface, context and writer are made for each call and freed at its
// end, also when an exception is raised.
class CairoChartRenderer : public ChartRenderer {
public:
    std::string DrawPng(const ChartData& data) const override {
        const int width = data.Options.Width * kChartPixelScale, height = data.Options.Height * kChartPixelScale;
        Surface surface(Drawing().cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
        Context cr(Drawing().cairo_create(surface.get()));
        // cairo returns an object in an error state rather than null, and a context takes over the
        // error of its surface, so this one check covers both calls above.
        if (Drawing().cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) Fail(Drawing().cairo_status(cr.get()));
        Drawing().cairo_scale(cr.get(), kChartPixelScale, kChartPixelScale);
        ChartDrawing(cr.get(), data).Draw();
        // An error sticks to the context and later calls on it do nothing, so a single check after
        // drawing is enough.
        if (Drawing().cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) Fail(Drawing().cairo_status(cr.get()));
        // Completes any pending drawing before the encoder reads the pixels directly from memory.
        Drawing().cairo_surface_flush(surface.get());
        return PngWriter().Encode(surface.get());
    }

private:
    [[noreturn]] static void Fail(cairo_status_t status) {
        throw PelloraError(kErrorChartDrawing, ServerSource("Utilities", "DrawChart"),
                           std::string("Could not draw the chart: ") + Drawing().cairo_status_to_string(status));
    }
};

}  // namespace

std::unique_ptr<ChartRenderer> MakeChartRenderer() { return std::make_unique<CairoChartRenderer>(); }

}  // namespace pellora
