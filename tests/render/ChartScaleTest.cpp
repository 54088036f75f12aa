/*
 * Pins down the arithmetic of chart drawing without rendering a picture. The functions under test
 * take plain numbers and return a scale, a text, boxes or angles, so the tests share no state and
 * can run in any order. The first two tests cover the value axis, from the tick range to the tick
 * labels. The last two cover the space: first the split of the whole picture, then bands, label
 * thinning, legend rows and pie slices.
 */
#include "server/render/ChartScale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace pellora {
namespace {

TEST(ChartScaleTest, RoundTicksThatHoldTheValuesAndZero) {
    struct Case {
        double low, high;
        std::size_t maxTicks;
        double wantLow, wantHigh, wantStep;
    };
    // For 3 to 97 the low end is pulled to 0 and a step of 20 gives 0, 20 and so on to 100. An
    // empty range such as 0 to 0 is widened to 0 to 1, so the step is never zero.
    const Case cases[] = {
        {0, 400, 6, 0, 400, 100},     {3, 97, 6, 0, 100, 20},        {0, 1, 6, 0, 1, 0.2},
        {-35, 80, 6, -40, 80, 20},    {0, 0, 6, 0, 1, 0.2},          {1200, 1250, 6, 0, 1500, 500},
        {0, 12345678, 6, 0, 15e6, 5e6}, {-0.003, -0.001, 5, -0.003, 0, 0.001}, {0, 7, 6, 0, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        const ValueScale scale = NiceScale(c.low, c.high, c.maxTicks);
        EXPECT_NEAR(scale.Low, c.wantLow, 1e-12);
        EXPECT_NEAR(scale.High, c.wantHigh, 1e-6);
        EXPECT_DOUBLE_EQ(scale.Step, c.wantStep);
        // One tick more than asked for is allowed: -35 to 80 becomes -40 to 80 in steps of 20,
        // which is 7 ticks for a maximum of 6.
        ASSERT_LE(scale.Ticks.size(), c.maxTicks + 1);
        EXPECT_DOUBLE_EQ(scale.Ticks.front(), scale.Low);
        EXPECT_NEAR(scale.Ticks.back(), scale.High, 1e-6);
        EXPECT_LE(scale.Low, std::min(c.low, 0.0));
        EXPECT_GE(scale.High, std::max(c.high, 0.0));
    }
    EXPECT_THROW(NiceScale(0, INFINITY, 5), std::invalid_argument);
    EXPECT_THROW(NiceScale(0, NAN, 5), std::invalid_argument);
}

TEST(ChartScaleTest, NumbersReadWithThousandsSeparators) {
    EXPECT_EQ(FormatTick(0, 100), "0");
    EXPECT_EQ(FormatTick(12500, 2500), "12,500");
    EXPECT_EQ(FormatTick(-1000000, 500000), "-1,000,000");
    // The step decides the decimals: 0.05 needs two and 0.2 needs one, so zero on that axis reads
    // "0.0", without the sign of a negative zero.
    EXPECT_EQ(FormatTick(0.25, 0.05), "0.25");
    EXPECT_EQ(FormatTick(0.4, 0.2), "0.4");
    EXPECT_EQ(FormatTick(-0.0, 0.2), "0.0");
    EXPECT_EQ(FormatTick(1234.5, 0.5), "1,234.5");
    EXPECT_EQ(FormatValue(1234567.25), "1,234,567.25");
    EXPECT_EQ(FormatValue(-999), "-999");
    EXPECT_EQ(FormatValue(100), "100");
    EXPECT_EQ(FormatValue(0.1), "0.1");
    EXPECT_EQ(FormatValue(1e20), "1e+20");
}

TEST(ChartLayoutTest, PlotTakesWhatTitleLegendAndLabelsLeave) {
    const ChartLayout full = LayOut({600, 400, 10, 20, 30, 50, 15});
    EXPECT_DOUBLE_EQ(full.Title.Y, 10);
    EXPECT_DOUBLE_EQ(full.Plot.Y, 40);                    // margin, title, margin
    EXPECT_DOUBLE_EQ(full.Legend.Bottom(), 390);
    EXPECT_DOUBLE_EQ(full.Plot.X, 65);                    // margin, labels, half a margin
    EXPECT_DOUBLE_EQ(full.Plot.Bottom(), 390 - 30 - 10 - 15 - 5);
    EXPECT_DOUBLE_EQ(full.Plot.Right(), 585);
    // A part of size 0 takes its margin with it: without a title the plot starts at 10, not at 20.
    const ChartLayout bare = LayOut({600, 400, 10, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(bare.Plot.Y, 10);
    EXPECT_DOUBLE_EQ(bare.Plot.Bottom(), 390);
    // Never a plot of no size, however crowded.
    EXPECT_GE(LayOut({100, 50, 10, 40, 40, 90, 40}).Plot.Height, 1);
}

TEST(ChartLayoutTest, BandsLabelStepsLegendRowsAndPieAngles) {
    // Each of the 4 slots is 100 wide and leaves a tenth free on both sides: the first runs from
    // 110 to 190, the last ends at 490.
    const Box first = CategoryBand(0, 4, 100, 400), last = CategoryBand(3, 4, 100, 400);
    EXPECT_DOUBLE_EQ(first.X, 110);
    EXPECT_DOUBLE_EQ(first.Width, 80);
    EXPECT_DOUBLE_EQ(last.Right(), 490);
    EXPECT_EQ(LabelStep(10, 30, 600), 1u);
    EXPECT_EQ(LabelStep(50, 30, 600), 4u);   // 12 px a label, 37.5 needed
    EXPECT_EQ(LabelStep(500, 30, 600), 32u);
    EXPECT_EQ(LabelStep(0, 30, 600), 1u);

    const std::vector<Box> entries = LegendEntries({40, 40, 40}, 100, 20, 10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_DOUBLE_EQ(entries[0].Y, 0);
    EXPECT_DOUBLE_EQ(entries[1].Y, 0);
    EXPECT_DOUBLE_EQ(entries[2].Y, 20);     // wrapped
    EXPECT_DOUBLE_EQ(entries[0].X, 5);      // 90 used of 100, centred
    EXPECT_DOUBLE_EQ(entries[2].X, 30);

    // Three values give four boundaries. A zero value keeps its place as a slice whose two
    // boundaries are equal, so indexes still match the input.
    const std::vector<double> angles = PieAngles({1, 0, 3});
    ASSERT_EQ(angles.size(), 4u);
    EXPECT_DOUBLE_EQ(angles[1], std::numbers::pi / 2);
    EXPECT_DOUBLE_EQ(angles[2], std::numbers::pi / 2);
    EXPECT_DOUBLE_EQ(angles[3], 2 * std::numbers::pi);
    EXPECT_THROW(PieAngles({1, -1}), std::invalid_argument);
    EXPECT_THROW(PieAngles({0, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace pellora
