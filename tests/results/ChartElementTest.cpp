/*
 * Checks how a chart element in a query's comment becomes ChartOptions, and how those options are
 * then matched to a result's columns. ParseQueryMetaData gives one row per statement and takes the
 * chart from the comment before it, while ParseChartElement reads an element for a given statement
 * number. That number stays in the options, so errors from either stage can name the statement.
 * Size and table get defaults while parsing, but x and y stay empty until ResolveChartColumns
 * picks columns. The stages fail with different numbers, kErrorBadChartElement and
 * kErrorChartData.
 */
#include "support/CaughtError.h"

#include "server/results/ChartElement.h"
#include "server/results/MetaData.h"
#include "server/results/ResultErrors.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

using test::CaughtError;

TEST(ChartElementTest, DefaultsAndEveryAttribute) {
    // The first statement has no comment, the second leaves nearly everything to the defaults, and
    // the third sets each value. Letter case, quote style, padding spaces and both closing forms
    // are mixed on purpose.
    const MetaDataRows rows = ParseQueryMetaData(
        "select 1; /*<title>Sales</title><CHART Type='Bar'/>*/ select 2; "
        "/*<chart type=\"pie\" x=\" Region \" y='Amount' title=\"Q&amp;A &lt;1&gt;\" width='800' height=\"200\" "
        "table='NO'></chart>*/ select 3");
    ASSERT_EQ(rows.Rows().size(), 3u);
    EXPECT_FALSE(rows.Rows()[0].Chart);
    const ChartOptions& bar = *rows.Rows()[1].Chart;
    EXPECT_EQ(bar.Statement, 2u);
    EXPECT_EQ(bar.Type, ChartType::Bar);
    EXPECT_TRUE(bar.X.empty());
    EXPECT_TRUE(bar.Y.empty());
    EXPECT_EQ(bar.Width, 640);
    EXPECT_EQ(bar.Height, 360);
    EXPECT_TRUE(bar.Table);
    EXPECT_EQ(rows.Rows()[1].Title, "Sales");
    const ChartOptions& pie = *rows.Rows()[2].Chart;
    EXPECT_EQ(pie.Type, ChartType::Pie);
    EXPECT_EQ(pie.X, "Region");
    EXPECT_EQ(pie.Y, std::vector<std::string>{"Amount"});
    EXPECT_EQ(pie.Title, "Q&A <1>");
    EXPECT_EQ(pie.Width, 800);
    EXPECT_EQ(pie.Height, 200);
    EXPECT_FALSE(pie.Table);

    // Names are split at commas and trimmed, so the spaces around b disappear.
    EXPECT_EQ(ParseChartElement("<chart type='line' y='a, b ,c'/>", 1)->Y, (std::vector<std::string>{"a", "b", "c"}));
    // Other elements that start alike are not charts.
    EXPECT_FALSE(ParseChartElement("<charts/><chartx type='x'/>", 1));
    // Parsing a name and writing it back must return the same word, which ties ChartTypeName to
    // the parser.
    for (const char* type : {"bar", "column", "line", "area", "pie"})
        EXPECT_STREQ(ChartTypeName(ParseChartElement(std::string("<chart type='") + type + "'/>", 1)->Type), type);
}

TEST(ChartElementTest, EveryUnreadableElementNamesStatementAndAttribute) {
    struct Case {
        const char* element;
        const char* says;
    };
    // Sizes are tried one pixel outside their ranges, 199 and 1601 for width, 119 and 1201 for
    // height; the accepted ends follow the loop.
    const Case cases[] = {
        {"<chart type='donut'/>", "has an unknown type \"donut\" (attribute type: bar, column, line, area or pie)."},
        {"<chart x='a'/>", "has no type"},
        {"<chart type='bar' colour='red'/>", "has an unknown attribute colour"},
        {"<chart type='bar' type='pie'/>", "repeats attribute type."},
        {"<chart type='bar'/><chart type='pie'/>", "is given more than once."},
        {"<chart type='bar'", "is not closed by \"/>\"."},
        {"<chart type=bar/>", "has an unquoted value for attribute type."},
        {"<chart type='bar/>", "has an unclosed value for attribute type."},
        {"<chart type/>", "has an attribute without a quoted value"},
        {"<chart type='bar' width='199'/>", "has width \"199\"; it takes a whole number of pixels from 200 to 1600."},
        {"<chart type='bar' width='1601'/>", "has width \"1601\""},
        {"<chart type='bar' height='119'/>", "has height \"119\"; it takes a whole number of pixels from 120 to 1200."},
        {"<chart type='bar' height='1201'/>", "has height \"1201\""},
        {"<chart type='bar' width='300.5'/>", "has width \"300.5\""},
        {"<chart type='bar' width=''/>", "has width \"\""},
        {"<chart type='bar' table='maybe'/>", "has table \"maybe\"; it takes yes or no."},
        {"<chart type='bar' x=' '/>", "has an empty column name in attribute x."},
        {"<chart type='bar' y='a,,b'/>", "has an empty column name in attribute y."},
        {"<chart type='bar' y='1,2,3,4,5,6,7,8,9'/>", "names 9 series in attribute y; a chart shows at most 8."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        // The leading select makes the chart belong to statement 2, so a wrongly counted statement
        // shows in the message.
        const PelloraError error =
            CaughtError([&] { ParseQueryMetaData(std::string("select 1; /*") + c.element + "*/ select 2"); });
        EXPECT_EQ(error.Number(), kErrorBadChartElement);
        // Position 0 means the description must open with these words; the case's own text may
        // stand anywhere in it.
        EXPECT_EQ(error.Description().find("The chart element of statement 2 "), 0u) << error.Description();
        EXPECT_NE(error.Description().find(c.says), std::string::npos) << error.Description();
    }
    // The limits themselves are accepted.
    EXPECT_NO_THROW(ParseChartElement("<chart type='bar' width='200' height='1200' y='1,2,3,4,5,6,7,8'/>", 1));
    EXPECT_NO_THROW(ParseChartElement("<chart type='bar' width='1600' height='120' title='" +
                                          std::string(kMaxChartTitleCharacters, 'x') + "'/>", 1));
    // One character more than the title accepted above is refused, so the maximum is inclusive.
    EXPECT_EQ(CaughtError([] {
                  ParseChartElement("<chart type='bar' title='" + std::string(kMaxChartTitleCharacters + 1, 'x') +
                                        "'/>", 1);
              }).Number(),
              kErrorBadChartElement);
}

TEST(ChartColumnsTest, FoundWithoutRegardToCaseOrRefusedByName) {
    const std::vector<Column> columns = {{.Name = "Région", .Kind = ColumnKind::Text},
                                         {.Name = "Amount", .Kind = ColumnKind::Decimal},
                                         {.Name = "Note", .Kind = ColumnKind::Text},
                                         {.Name = "Cost", .Kind = ColumnKind::Integer}};
    ChartOptions options;
    options.Statement = 3;
    // With x and y empty, x is the first column and y takes the numeric columns besides it: Amount
    // at 1 and Cost at 3, with Note skipped as text.
    ChartColumns chosen = ResolveChartColumns(options, columns);
    EXPECT_EQ(chosen.X, 0u);
    EXPECT_EQ(chosen.Y, (std::vector<std::size_t>{1, 3}));
    // The accented capital needs more than ASCII case folding to match. The y indexes follow the
    // order in the attribute, not that of the columns, so cost before AMOUNT gives 3, 1.
    options.X = "RÉGION";
    options.Y = {"cost", "AMOUNT"};
    chosen = ResolveChartColumns(options, columns);
    EXPECT_EQ(chosen.X, 0u);
    EXPECT_EQ(chosen.Y, (std::vector<std::size_t>{3, 1}));
    options.Y.clear();
    options.Type = ChartType::Pie;
    // A pie shows one series, so an empty y stops at the first numeric column, where the first
    // call took both.
    EXPECT_EQ(ResolveChartColumns(options, columns).Y, std::vector<std::size_t>{1});

    struct Case {
        ChartType type;
        std::string x;
        std::vector<std::string> y;
        const char* says;
    };
    const Case cases[] = {
        {ChartType::Bar, "Region2", {}, "names a column \"Region2\" in attribute x that its result does not have."},
        {ChartType::Bar, "", {"Amount", "Price"}, "names a column \"Price\" in attribute y that its result does not have."},
        {ChartType::Bar, "", {"Note"}, "names column \"Note\" in attribute y, which holds no numbers."},
        {ChartType::Pie, "", {"Amount", "Cost"}, "is a pie and shows one series; attribute y names 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        options.Type = c.type;
        options.X = c.x;
        options.Y = c.y;
        const PelloraError error = CaughtError([&] { ResolveChartColumns(options, columns); });
        EXPECT_EQ(error.Number(), kErrorChartData);
        EXPECT_EQ(error.Description(), std::string("The chart of statement 3 ") + c.says);
    }
    // Fresh options drop the statement number, hence statement 0 in the message. Both columns
    // passed are text, so nothing is left for y.
    options = ChartOptions{};
    EXPECT_EQ(CaughtError([&] { ResolveChartColumns(options, {columns[0], columns[2]}); }).Description(),
              "The chart of statement 0 finds no numeric column for attribute y besides x.");
    // One text column and n0 to n8 give nine candidates for an empty y, one above kMaxChartSeries;
    // removing the last leaves eight, which are accepted.
    std::vector<Column> wide = {columns[0]};
    for (int i = 0; i < 9; ++i) wide.push_back({.Name = "n" + std::to_string(i), .Kind = ColumnKind::Float});
    EXPECT_NE(CaughtError([&] { ResolveChartColumns(options, wide); }).Description().find("finds 9 numeric columns"),
              std::string::npos);
    wide.pop_back();
    EXPECT_EQ(ResolveChartColumns(options, wide).Y.size(), kMaxChartSeries);
}

}  // namespace
}  // namespace pellora
