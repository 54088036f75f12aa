/*
 * Takes a chart from result rows to HTML. TakeChartRows gathers the rows into one row set;
 * MakeChartFigure reads and draws them, writes the PNG to a file and builds markup that names that
 * file by cid.
 */
#include "server/render/ChartFigure.h"

#include "server/format/FileNames.h"
#include "server/format/TempFiles.h"

#include <limits>

namespace pellora {

std::unique_ptr<RowSet> TakeChartRows(ResultRows& rows) {
    std::unique_ptr<RowSet> all = rows.NextBlock(kMaxChartCategories + 1, std::numeric_limits<std::size_t>::max());
    if (!all) return nullptr;
    // Each request shrinks to what is still missing, ending at one row past the limit: enough for
    // ReadChartData to see that there are too many.
    while (all->RowCount() <= kMaxChartCategories) {
        std::unique_ptr<RowSet> more =
            rows.NextBlock(kMaxChartCategories + 1 - all->RowCount(), std::numeric_limits<std::size_t>::max());
        if (!more) break;
        all->TakeRowsFrom(*more);
    }
    return all;
}

HtmlFigure MakeChartFigure(const ChartOptions& options, const RowSet& rows, const ChartRenderer& renderer,
                           std::vector<std::string>& inlineImages, const InstallFolder& home, OutputBudget* budget) {
    const ChartData data = ReadChartData(options, rows);
    const std::string png = renderer.DrawPng(data);
    // Charged before the file is created, so a charge that throws leaves no image behind.
    if (budget) {
        budget->ChargeImage();
        budget->Charge(png.size());
    }
    const std::string path = CreateInlineImage(home, png, "");
    inlineImages.push_back(path);
    // Drawn at twice its size; the width and height attributes give the CSS
    // size, and the style lets a narrow screen shrink it with its container.
    HtmlFigure figure;
    figure.Table = options.Table;
    figure.Markup = "<p class='chart'><img src='cid:" + FileNameOf(path) + "' width=" + std::to_string(options.Width) +
                    " height=" + std::to_string(options.Height) + " alt=\"" + EncodeHTMLText(ChartAltText(data), 1) +
                    "\" style='max-width:100%;height:auto;display:block'></p>\r\n";
    return figure;
}

}  // namespace pellora
