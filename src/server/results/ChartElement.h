// The <chart .../> element of a statement's meta data comment: which chart to
// draw from the statement's rows. Only its own text is checked here; whether
// its columns exist and hold numbers is known once the rows arrive.
#pragma once

#include "server/results/RowSet.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// bar: horizontal bars; column: vertical ones (the spreadsheet programs' names).
enum class ChartType { Bar, Column, Line, Area, Pie };

const char* ChartTypeName(ChartType type);

struct ChartOptions {
    std::size_t Statement = 0;      // 1-based, for the errors that come later
    ChartType Type = ChartType::Column;
    std::string X;                  // the category column; empty: the first one
    std::vector<std::string> Y;     // the series; empty: every numeric column but X
    std::string Title;              // empty: none
    int Width = 640;                // CSS pixels; the picture holds twice as many
    int Height = 360;
    bool Table = true;              // the grid under the chart, or the chart alone
};

// Limits of a chart, each refused past with a clear error.
inline constexpr int kMinChartWidth = 200;
inline constexpr int kMaxChartWidth = 1600;
inline constexpr int kMinChartHeight = 120;
inline constexpr int kMaxChartHeight = 1200;
inline constexpr std::size_t kMaxChartSeries = 8;       // the palette's colours
inline constexpr std::size_t kMaxChartCategories = 500; // past this no label is readable
inline constexpr std::size_t kMaxChartTitleCharacters = 200;

// The chart element of a comment block (`block` is the text between /* and */),
// or none. Raises kErrorBadChartElement for an element that cannot be read:
// an unknown type or attribute, a repeated attribute or element, a size out
// of bounds, a table value other than yes or no, an unclosed element.
std::optional<ChartOptions> ParseChartElement(std::string_view block, std::size_t statement);

// The columns a chart reads, as indices of its result's columns.
struct ChartColumns {
    std::size_t X = 0;
    std::vector<std::size_t> Y;
};

bool IsNumericKind(ColumnKind kind);

// Finds the chart's columns among `columns` (names without regard to case).
// Raises kErrorChartData, naming the statement and the attribute, for a
// missing column, a series that is not numeric, no numeric series at all,
// or more than one series for a pie.
ChartColumns ResolveChartColumns(const ChartOptions& options, const std::vector<Column>& columns);

// Most categories a chart of this type shows: kMaxChartCategories, or for a
// pie kMaxPieSlices (past the palette no slice can be told apart).
inline constexpr std::size_t kMaxPieSlices = 8;
std::size_t ChartCategoryLimit(ChartType type);
// Raises kErrorChartData when `rowCount` rows are more than the chart shows.
void CheckChartRows(const ChartOptions& options, std::size_t rowCount);

// The number a series cell holds, or none for NULL; raises kErrorChartData,
// naming the row and column, for text that is not a finite number.
std::optional<double> ChartNumber(const ChartOptions& options, const Cell& cell, const Column& column, std::size_t row);

}  // namespace pellora
