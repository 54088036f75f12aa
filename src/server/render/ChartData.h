// What a chart shows, read from its result's rows: the category labels and
// each series' values, checked against the chart's limits.
#pragma once

#include "server/results/ChartElement.h"
#include "server/results/RowSet.h"

#include <string>
#include <vector>

namespace pellora {

struct ChartSeries {
    std::string Name;
    std::vector<double> Values;  // NaN for NULL: a gap
};

struct ChartData {
    ChartOptions Options;
    std::string CategoryName;
    std::vector<std::string> Categories;
    std::vector<ChartSeries> Series;
};

// Reads the chart's columns from every row of `rows`. Raises kErrorChartData
// for what the rows cannot give: a column ResolveChartColumns refuses, more
// than kMaxChartCategories rows (kMaxPieSlices for a pie), a value that is
// not a number, a pie slice below zero or a pie that sums to nothing.
ChartData ReadChartData(const ChartOptions& options, const RowSet& rows);

// A sentence or two for readers that show no pictures: the kind of chart,
// what it plots, and the first values.
std::string ChartAltText(const ChartData& data);

}  // namespace pellora
