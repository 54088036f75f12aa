/*
 * Turns a result's rows into the data a chart is drawn from, and that data into a line of alt
 * text. ReadChartData resolves the columns and checks the row count before it copies any label or
 * value, then passes a pie on to CheckPie. Each series gets one value per category, so
 * ChartAltText can index labels and values by the same row.
 */
#include "server/render/ChartData.h"

#include "common/Error.h"
#include "server/render/ChartScale.h"
#include "server/results/ResultErrors.h"

#include <cmath>
#include <limits>

namespace pellora {
namespace {

// The alt text names this many categories, then how many more there are.
constexpr std::size_t kAltCategories = 12;

[[noreturn]] void Fail(const ChartOptions& options, const std::string& what) {
    // The message opens with the statement's number, so `what` has to read on from "The chart of
    // statement 3 ".
    throw PelloraError(kErrorChartData, ServerSource("Utilities", "DrawChart"),
                       "The chart of statement " + std::to_string(options.Statement) + " " + what);
}

// Looks at the first series alone, so `data` must hold at least one.
void CheckPie(const ChartData& data) {
    const ChartSeries& series = data.Series.front();
    double total = 0;
    for (std::size_t row = 0; row < series.Values.size(); ++row) {
        // NaN, which stands for NULL, is not below zero, so it passes here and is left out of the
        // total.
        if (series.Values[row] < 0)
            Fail(data.Options, "is a pie, and row " + std::to_string(row + 1) + " of column \"" + series.Name +
                                "\" is below zero.");
        if (!std::isnan(series.Values[row])) total += series.Values[row];
    }
    // Refuses a pie of no rows, of NULLs alone or of zeros alone, whose slices would have no share
    // to divide.
    if (!(total > 0)) Fail(data.Options, "is a pie, and column \"" + series.Name + "\" sums to nothing.");
}

}  // namespace

ChartData ReadChartData(const ChartOptions& options, const RowSet& rows) {
    const ChartColumns columns = ResolveChartColumns(options, rows.Columns());
    CheckChartRows(options, rows.RowCount());
    ChartData data;
    data.Options = options;
    data.CategoryName = rows.Columns()[columns.X].Name;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        const Cell cell = rows.At(row, columns.X);
        // A NULL category keeps its row under an empty label, so that labels and values stay
        // aligned.
        data.Categories.emplace_back(cell.IsNull ? std::string_view() : cell.Value);
    }
    for (std::size_t column : columns.Y) {
        ChartSeries series{rows.Columns()[column].Name, {}};
        for (std::size_t row = 0; row < rows.RowCount(); ++row)
            series.Values.push_back(ChartNumber(options, rows.At(row, column), rows.Columns()[column], row)
                                        .value_or(std::numeric_limits<double>::quiet_NaN()));
        data.Series.push_back(std::move(series));
    }
    if (options.Type == ChartType::Pie) CheckPie(data);
    return data;
}

std::string ChartAltText(const ChartData& data) {
    std::string kind = ChartTypeName(data.Options.Type);
    // Relies on the name starting with a lower-case ASCII letter: 'p' becomes 'P'.
    kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
    std::string text = kind + " chart";
    if (!data.Options.Title.empty()) text += " \"" + data.Options.Title + "\"";
    text += " of ";
    // Three series read as "A, B and C", two as "A and B".
    for (std::size_t i = 0; i < data.Series.size(); ++i)
        text += (i == 0 ? "" : i + 1 == data.Series.size() ? " and " : ", ") + data.Series[i].Name;
    text += " by " + data.CategoryName + ", " + std::to_string(data.Categories.size()) +
            (data.Categories.size() == 1 ? " category: " : " categories: ");
    // Of 15 categories, 12 are listed and the text ends in "; and 3 more.".
    const std::size_t shown = std::min(data.Categories.size(), kAltCategories);
    for (std::size_t row = 0; row < shown; ++row) {
        if (row > 0) text += "; ";
        text += data.Categories[row] + " ";
        for (std::size_t s = 0; s < data.Series.size(); ++s) {
            if (s > 0) text += ", ";
            if (data.Series.size() > 1) text += data.Series[s].Name + " ";
            const double value = data.Series[s].Values[row];
            text += std::isnan(value) ? "none" : FormatValue(value);
        }
    }
    if (shown < data.Categories.size())
        text += "; and " + std::to_string(data.Categories.size() - shown) + " more";
    return text + ".";
}

}  // namespace pellora
