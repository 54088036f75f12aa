// Charts drawn for real and read back from their PNG bytes.
#include "support/CaughtError.h"
#include "support/TempFolder.h"

#include "server/format/FormatErrors.h"
#include "server/render/ChartFigure.h"
#include "server/render/ChartRenderer.h"
#include "server/results/ResultErrors.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>

namespace pellora {
namespace {

using test::CaughtError;

// A decoded picture (cairo's PNG reader), read pixel by pixel as 0xRRGGBB.
class Picture {
public:
    // Cairo reads the whole stream inside this call, so the local Reader and its reference to png
    // need not live longer. On failure cairo returns a surface in an error state instead of null,
    // which is why the status is checked; the surface is already owned when the exception is
    // thrown.
    explicit Picture(const std::string& png) {
        Reader reader{png, 0};
        surface_.reset(cairo_image_surface_create_from_png_stream(&Read, &reader));
        if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("not a PNG");
    }
    int Width() const { return cairo_image_surface_get_width(surface_.get()); }
    int Height() const { return cairo_image_surface_get_height(surface_.get()); }
    // Rows lie one stride apart, which may be more than four bytes per pixel times the width. Each
    // pixel is a 32-bit number in the machine's byte order with alpha, if any, in the top byte, so
    // the mask leaves 0xRRGGBB.
    std::uint32_t At(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface_.get()) +
                                   static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_.get());
        std::uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        return pixel & 0xFFFFFF;
    }
    // Pixels of `color` in each column (or row) of the picture.
    std::vector<int> CountPerColumn(std::uint32_t color) const {
        std::vector<int> counts(static_cast<std::size_t>(Width()));
        for (int y = 0; y < Height(); ++y)
            for (int x = 0; x < Width(); ++x) counts[static_cast<std::size_t>(x)] += At(x, y) == color;
        return counts;
    }
    // Rows above fromRow keep a count of zero, so an index into the result is still the row number
    // in the picture.
    std::vector<int> CountPerRow(std::uint32_t color, int fromRow = 0) const {
        std::vector<int> counts(static_cast<std::size_t>(Height()));
        for (int y = fromRow; y < Height(); ++y)
            for (int x = 0; x < Width(); ++x) counts[static_cast<std::size_t>(y)] += At(x, y) == color;
        return counts;
    }

private:
    struct Reader {
        const std::string& png;
        std::size_t at;
    };
    // Cairo's read callback must deliver exactly length bytes or report an error. The test
    // subtracts instead of adding, so it cannot overflow while at stays within the string, which
    // this same check ensures.
    static cairo_status_t Read(void* closure, unsigned char* data, unsigned int length) {
        auto* reader = static_cast<Reader*>(closure);
        if (reader->png.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, reader->png.data() + reader->at, length);
        reader->at += length;
        return CAIRO_STATUS_SUCCESS;
    }
    struct Free {
        void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    };
    std::unique_ptr<cairo_surface_t, Free> surface_;
};

// The longest run of each stretch of non-zero counts: one entry per bar.
std::vector<int> Bars(const std::vector<int>& counts) {
    // For the counts 0 3 5 0 2 the result is 5 and 2. Bars must be separated by at least one line
    // without the colour, or they merge into one entry.
    std::vector<int> bars;
    bool inside = false;
    for (int count : counts) {
        if (count > 0 && !inside) bars.push_back(0);
        inside = count > 0;
        if (inside) bars.back() = std::max(bars.back(), count);
    }
    return bars;
}

// An entry of std::nullopt becomes a null in the row set, which is not the same as an empty text.
RowSet Rows(std::vector<std::pair<std::string, ColumnKind>> columns, std::vector<std::vector<std::optional<std::string>>> rows) {
    RowSet set;
    for (const auto& [name, kind] : columns) set.AddColumn(Column{name, kind});
    for (const auto& row : rows) {
        for (const auto& value : row) {
            if (value) set.AppendValue(*value);
            else set.AppendNull();
        }
        set.EndRow();
    }
    return set;
}

// Statement 1 is the number that the error messages checked below refer to.
ChartOptions Options(ChartType type, int width = 400, int height = 300) {
    ChartOptions options;
    options.Statement = 1;
    options.Type = type;
    options.Width = width;
    options.Height = height;
    return options;
}

// The values stand at 1 : 2 : 4, which makes sizes easy to compare. "200.00" also shows that a
// decimal's trailing zeros change neither the drawing nor the alternative text.
const RowSet kRegions = Rows({{"Region", ColumnKind::Text}, {"Sales", ColumnKind::Decimal}},
                             {{"North", "100"}, {"South", "200.00"}, {"East", "400"}});

// Goes the full way from rows to PNG bytes: ReadChartData checks and converts the rows, then a new
// renderer draws them.
std::string Draw(const ChartOptions& options, const RowSet& rows) {
    return MakeChartRenderer()->DrawPng(ReadChartData(options, rows));
}

// A chart of 400 by 300 gives a picture of 800 by 600. Only pixels of the exact palette colour are
// counted, so the blended edges and rounding of a bar can cost a pixel or so, and the tolerances
// allow for that.
TEST(ChartPictureTest, ColumnHeightsAndBarLengthsFollowTheValuesAtTwiceTheSize) {
    const Picture columns(Draw(Options(ChartType::Column), kRegions));
    EXPECT_EQ(columns.Width(), 800);
    EXPECT_EQ(columns.Height(), 600);
    const std::vector<int> heights = Bars(columns.CountPerColumn(kChartPalette[0]));
    ASSERT_EQ(heights.size(), 3u);
    // A minimum size keeps the ratio checks meaningful: with bars of a pixel or two, the
    // tolerances alone would let them pass.
    EXPECT_GT(heights[0], 50);
    EXPECT_NEAR(heights[1], 2 * heights[0], 2);
    EXPECT_NEAR(heights[2], 4 * heights[0], 3);

    const Picture bars(Draw(Options(ChartType::Bar, 500, 240), kRegions));
    EXPECT_EQ(bars.Width(), 1000);
    EXPECT_EQ(bars.Height(), 480);
    // For horizontal bars the count per row is the length, so the largest count in each stretch of
    // rows measures one bar.
    const std::vector<int> lengths = Bars(bars.CountPerRow(kChartPalette[0]));
    ASSERT_EQ(lengths.size(), 3u);
    EXPECT_NEAR(lengths[1], 2 * lengths[0], 2);
    EXPECT_NEAR(lengths[2], 4 * lengths[0], 3);

    // Negative values hang below the baseline, as long as they are large.
    const RowSet mixed = Rows({{"k", ColumnKind::Text}, {"v", ColumnKind::Integer}}, {{"a", "-100"}, {"b", "300"}});
    // Counting the pixels of a column ignores direction, so the bar for -100 has a positive height
    // and the one for 300 must be three times as high.
    const std::vector<int> signed_ = Bars(Picture(Draw(Options(ChartType::Column), mixed)).CountPerColumn(kChartPalette[0]));
    ASSERT_EQ(signed_.size(), 2u);
    EXPECT_NEAR(signed_[1], 3 * signed_[0], 3);
}

// The values add up to 12, so the slices should take 30, 60, 90 and 180 of the 360 degrees. The
// test finds the circle in the picture, then samples one point per degree and counts the colours.
TEST(ChartPictureTest, PieSlicesSpanTheirShareOfTheCircle) {
    const RowSet shares = Rows({{"Kind", ColumnKind::Text}, {"Count", ColumnKind::Integer}},
                               {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "6"}});
    const Picture pie(Draw(Options(ChartType::Pie), shares));
    // The pie is the first stretch of rows that hold slice colours; the legend comes after a gap.
    auto sliceColor = [&](std::uint32_t c) {
        // Gives the index of the slice that has this colour, or -1 for background, text and
        // blended pixels.
        for (std::size_t i = 0; i < 4; ++i)
            if (c == kChartPalette[i]) return static_cast<int>(i);
        return -1;
    };
    // left starts at the far right and right at the far left, so the first slice pixel found
    // replaces both. top stays -1 until a row with slice colours is met.
    int top = -1, bottom = -1, left = pie.Width(), right = 0;
    for (int y = 0; y < pie.Height(); ++y) {
        bool any = false;
        for (int x = 0; x < pie.Width(); ++x)
            if (sliceColor(pie.At(x, y)) >= 0) {
                any = true;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        if (any && top < 0) top = y;
        if (any) bottom = y;
        // Stops at the first row without slice colours below the pie. Going on would take in the
        // legend, which uses the same colours, and spoil the bounds.
        if (!any && top >= 0) break;
    }
    ASSERT_GE(top, 0);
    // The height is the diameter, so a quarter of it is half the radius. Sampling there keeps well
    // away from the rim and from the crowded centre.
    const double cx = (left + right) / 2.0, cy = (top + bottom) / 2.0, r = (bottom - top) / 4.0;
    std::map<int, int> degrees;
    for (int step = 0; step < 360; ++step) {
        // Clockwise from twelve o'clock, half a degree into each degree.
        const double angle = (step + 0.5) * std::numbers::pi / 180;
        const int x = static_cast<int>(std::lround(cx + r * std::sin(angle)));
        const int y = static_cast<int>(std::lround(cy - r * std::cos(angle)));
        // Samples that hit no slice are counted under -1, which the check below limits to the few
        // on the borders between slices.
        ++degrees[sliceColor(pie.At(x, y))];
    }
    // Only the blended pixels where two slices meet belong to none.
    EXPECT_LE(degrees[-1], 4);
    EXPECT_NEAR(degrees[0], 30, 2);
    EXPECT_NEAR(degrees[1], 60, 2);
    EXPECT_NEAR(degrees[2], 90, 2);
    EXPECT_NEAR(degrees[3], 180, 2);
    // The first slice starts at twelve o'clock and runs clockwise.
    EXPECT_EQ(sliceColor(pie.At(static_cast<int>(cx + r * 0.2), static_cast<int>(cy - r))), 0);
}

TEST(ChartPictureTest, LegendOnlyWithMoreThanOneSeries) {
    // Below the plot's bottom labels only the legend is drawn.
    const RowSet two = Rows({{"Region", ColumnKind::Text}, {"Sales", ColumnKind::Integer}, {"Cost", ColumnKind::Integer}},
                            {{"North", "100", "50"}, {"South", "200", "150"}});
    // Looks at the lowest 60 pixel rows, which are 30 units of the chart's own height, since
    // pictures are drawn at twice the size.
    auto inLegendRows = [](const Picture& picture, std::uint32_t color) {
        int count = 0;
        for (int n : picture.CountPerRow(color, picture.Height() - 60)) count += n;
        return count;
    };
    for (ChartType type : {ChartType::Column, ChartType::Line, ChartType::Area, ChartType::Bar}) {
        SCOPED_TRACE(ChartTypeName(type));
        const Picture withLegend(Draw(Options(type), two));
        // Both series must appear in the legend with a real patch of colour, more than a stray
        // pixel could account for.
        EXPECT_GT(inLegendRows(withLegend, kChartPalette[0]), 100);
        EXPECT_GT(inLegendRows(withLegend, kChartPalette[1]), 100);
        const Picture alone(Draw(Options(type), kRegions));
        // kRegions has a single series, so its colour must not appear at all in the rows where a
        // legend would be.
        EXPECT_EQ(inLegendRows(alone, kChartPalette[0]), 0);
        // Both series are drawn in the plot too.
        EXPECT_GT(Bars(withLegend.CountPerColumn(kChartPalette[1])).size(), 0u);
    }
}

// Each refusal has to name the chart's statement and the exact reason. The second part shows that
// a chart of exactly the allowed number of categories is still drawn.
TEST(ChartDataTest, RowsThatNoChartCanShowAreRefused) {
    RowSet many;
    many.AddColumn({.Name = "k", .Kind = ColumnKind::Integer});
    many.AddColumn({.Name = "v", .Kind = ColumnKind::Integer});
    // The condition is <=, so this makes one row more than the limit: 501 rows against 500.
    for (std::size_t i = 0; i <= kMaxChartCategories; ++i) {
        many.AppendValue(std::to_string(i));
        many.AppendValue(std::to_string(i));
        many.EndRow();
    }
    struct Case {
        ChartType type;
        // A reference, so the row sets above must stay alive while the cases are used. It also
        // lets the large one be passed without a copy.
        const RowSet& rows;
        const char* says;
    };
    const RowSet nine = Rows({{"k", ColumnKind::Text}, {"v", ColumnKind::Integer}},
                             {{"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"}, {"5", "1"}, {"6", "1"}, {"7", "1"},
                              {"8", "1"}, {"9", "1"}});
    const RowSet text = Rows({{"k", ColumnKind::Text}, {"v", ColumnKind::Decimal}}, {{"a", "1"}, {"b", "n/a"}});
    const RowSet negative = Rows({{"k", ColumnKind::Text}, {"v", ColumnKind::Float}}, {{"a", "1"}, {"b", "-2"}});
    // A zero and a null add up to zero, which leaves a pie with no circle to divide.
    const RowSet nothing = Rows({{"k", ColumnKind::Text}, {"v", ColumnKind::Float}}, {{"a", "0"}, {"b", std::nullopt}});
    const Case cases[] = {
        {ChartType::Column, many, "is a column of 501 rows; it shows at most 500 categories."},
        {ChartType::Pie, nine, "is a pie of 9 rows; it shows at most 8 categories."},
        {ChartType::Line, text, "reads \"n/a\" in row 2 of column \"v\" (attribute y), not a number."},
        {ChartType::Pie, negative, "is a pie, and row 2 of column \"v\" is below zero."},
        {ChartType::Pie, nothing, "is a pie, and column \"v\" sums to nothing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const PelloraError error = CaughtError([&] { ReadChartData(Options(c.type), c.rows); });
        EXPECT_EQ(error.Number(), kErrorChartData);
        EXPECT_EQ(error.Description(), std::string("The chart of statement 1 ") + c.says);
    }
    many.MoveFirst();
    RowSet fits;
    fits.AddColumn({.Name = "k", .Kind = ColumnKind::Integer});
    fits.AddColumn({.Name = "v", .Kind = ColumnKind::Integer});
    // Here the condition is <, which gives exactly the limit. The values rise to 499,000, so the
    // chart also has to cope with a wide range.
    for (std::size_t i = 0; i < kMaxChartCategories; ++i) {
        fits.AppendValue(std::to_string(i));
        fits.AppendValue(std::to_string(i * 1000));
        fits.EndRow();
    }
    EXPECT_EQ(Picture(Draw(Options(ChartType::Column), fits)).Width(), 800);
    EXPECT_EQ(Picture(Draw(Options(ChartType::Line), fits)).Height(), 600);
}

TEST(ChartDataTest, AltTextSaysWhatThePictureShows) {
    ChartOptions options = Options(ChartType::Column);
    options.Title = "Sales by region";
    // With one series its name is given once, before the list, and each category shows only its
    // value. "200.00" is written as 200.
    EXPECT_EQ(ChartAltText(ReadChartData(options, kRegions)),
              "Column chart \"Sales by region\" of Sales by Region, 3 categories: North 100; South 200; East 400.");
    const RowSet two = Rows({{"Month", ColumnKind::Text}, {"Sales", ColumnKind::Integer}, {"Cost", ColumnKind::Integer}},
                            {{"Jan", "12000", "8000.5"}, {"Feb", std::nullopt, "0"}});
    // With two series each value carries its series name. Thousands are separated, so 8000.5
    // becomes 8,000.5, and a missing value reads "none" while a real zero reads 0.
    EXPECT_EQ(ChartAltText(ReadChartData(Options(ChartType::Line), two)),
              "Line chart of Sales and Cost by Month, 2 categories: Jan Sales 12,000, Cost 8,000.5; Feb Sales none, "
              "Cost 0.");
    RowSet many;
    many.AddColumn({.Name = "k", .Kind = ColumnKind::Integer});
    many.AddColumn({.Name = "v", .Kind = ColumnKind::Integer});
    for (int i = 0; i < 20; ++i) {
        many.AppendValue(std::to_string(i));
        many.AppendValue("1");
        many.EndRow();
    }
    const std::string alt = ChartAltText(ReadChartData(Options(ChartType::Bar), many));
    // The list stops after twelve categories, 0 to 11, and the other eight of the twenty are only
    // counted.
    EXPECT_NE(alt.find("; 11 1; and 8 more."), std::string::npos) << alt;
}

// A fixed source of rows, handed out in blocks as the query layer does.
class FixedRows : public ResultRows {
public:
    // Keeps a reference, so the row set must outlive this object.
    explicit FixedRows(const RowSet& rows) : rows_(rows) {}
    const std::vector<Column>& Columns() const override { return rows_.Columns(); }
    // Passes limits that cannot be reached, so all rows still unread come in one block. Once
    // nothing is left the result is null.
    std::shared_ptr<RowSet> TakeAll() override { return NextBlock(SIZE_MAX, SIZE_MAX); }
    // Only the row limit is used. A block carries the columns again, and null marks the end, so a
    // caller can tell the end from a block by the pointer alone.
    std::unique_ptr<RowSet> NextBlock(std::size_t rowLimit, std::size_t) override {
        if (read_ >= rows_.RowCount()) return nullptr;
        auto block = std::make_unique<RowSet>();
        for (const Column& column : rows_.Columns()) block->AddColumn(column);
        for (std::size_t n = 0; n < rowLimit && read_ < rows_.RowCount(); ++n, ++read_) {
            for (std::size_t c = 0; c < rows_.ColumnCount(); ++c) block->AppendValue(rows_.At(read_, c).Value);
            block->EndRow();
        }
        return block;
    }
    std::size_t RowsRead() const override { return read_; }

private:
    const RowSet& rows_;
    std::size_t read_ = 0;
};

// The first chart uses up the single image that the budget allows, which lets the same budget
// object refuse the next one.
TEST(ChartFigureTest, AnInlineImageCountedByTheBudget) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder.Path() / "Temp" / "Images");
    const InstallFolder home(folder.Path());
    std::vector<std::string> images;
    OutputBudget budget({.MaxMessageBytes = 1 << 20, .MaxInlineImages = 1});
    const auto renderer = MakeChartRenderer();
    ChartOptions options = Options(ChartType::Column, 300, 200);
    options.Table = false;
    const HtmlFigure figure = MakeChartFigure(options, kRegions, *renderer, images, home, &budget);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_FALSE(figure.Table);
    const std::string png = test::ReadFile(images[0]);
    // The file is 600 pixels wide for a chart of 300, while the markup checked below gives the
    // width as 300. The picture is thus shown at the intended size with twice the detail.
    EXPECT_EQ(Picture(png).Width(), 600);
    // The markup refers to the picture by its file name as content ID, so the name in the images
    // list and the one in the markup have to agree.
    EXPECT_NE(figure.Markup.find("src='cid:" + std::filesystem::path(images[0]).filename().string() + "'"),
              std::string::npos);
    EXPECT_NE(figure.Markup.find(" width=300 height=200 alt=\"Column chart of Sales by Region, 3 categories"),
              std::string::npos) << figure.Markup;
    EXPECT_NE(figure.Markup.find("max-width:100%;height:auto"), std::string::npos);
    // The second image passes MaxInlineImages; a picture larger than what is left, MaxMessageBytes.
    EXPECT_EQ(CaughtError([&] { MakeChartFigure(options, kRegions, *renderer, images, home, &budget); }).Number(),
              kErrorTooManyInlineImages);
    // One byte less than the picture just written, so its size alone must be enough for the
    // refusal; the image limit is set too high to interfere.
    OutputBudget small({.MaxMessageBytes = png.size() - 1, .MaxInlineImages = 10});
    EXPECT_EQ(CaughtError([&] { MakeChartFigure(options, kRegions, *renderer, images, home, &small); }).Number(),
              kErrorMessageTooLarge);
    // The two refused charts must not have added a path to the list.
    EXPECT_EQ(images.size(), 1u);
}

// One row past the limit is enough to know that there are too many: of the 1,000 rows here 501 are
// taken and the rest are left unread.
TEST(ChartFigureTest, RowsTakenUpToOnePastTheLimit) {
    RowSet many;
    many.AddColumn({.Name = "k", .Kind = ColumnKind::Integer});
    for (std::size_t i = 0; i < 2 * kMaxChartCategories; ++i) {
        many.AppendValue("1");
        many.EndRow();
    }
    FixedRows source(many);
    EXPECT_EQ(TakeChartRows(source)->RowCount(), kMaxChartCategories + 1);
    FixedRows few(kRegions);
    EXPECT_EQ(TakeChartRows(few)->RowCount(), 3u);
    // The call above took all three rows, so the source is at its end and the result is null, not
    // an empty row set.
    EXPECT_EQ(TakeChartRows(few), nullptr);
}

}  // namespace
}  // namespace pellora
