// A result's chart in an HTML grid: read from its rows, drawn, written as an
// inline image counted by the request's budget, and the markup that shows it.
#pragma once

#include "common/InstallFolder.h"
#include "server/format/HTMLGrid.h"
#include "server/format/OutputBudget.h"
#include "server/query/ResultSink.h"
#include "server/render/ChartRenderer.h"

#include <memory>
#include <string>
#include <vector>

namespace pellora {

// The rows a chart reads, taken from `rows` in one row set: all of them, or
// stopping as soon as there are more than kMaxChartCategories (ReadChartData
// refuses those). None when the result has no rows.
std::unique_ptr<RowSet> TakeChartRows(ResultRows& rows);

// Draws the chart of `options` from `rows` and writes it to Temp/Images (its path
// added to `inlineImages`): an image of the budget, its bytes as well.
HtmlFigure MakeChartFigure(const ChartOptions& options, const RowSet& rows, const ChartRenderer& renderer,
                           std::vector<std::string>& inlineImages, const InstallFolder& home, OutputBudget* budget);

}  // namespace pellora
