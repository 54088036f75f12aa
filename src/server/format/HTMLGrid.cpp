#include "server/format/HTMLGrid.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "server/format/FileNames.h"
#include "server/format/FormatErrors.h"
#include "server/format/GridValues.h"
#include "server/format/TempFiles.h"
#include "server/format/TextBuilder.h"
#include "common/Utf8Text.h"

#include <algorithm>
#include <cmath>

namespace pellora {
namespace {

constexpr std::string_view kRawPrefix = "tohtml:";
constexpr std::string_view kSpace = "&nbsp;";

bool HasRawPrefix(std::string_view text) {
    return text.size() >= kRawPrefix.size() && EqualsIgnoreCase(text.substr(0, kRawPrefix.size()), kRawPrefix);
}

// Copies unchanged runs in one piece and puts entities between them: for "a<b" it appends "a",
// then the entity, and start moves to 2 so that the last append adds "b". The raw prefix is tested
// before the flag, so it is dropped from the output even when htmlEncode is 0.
void AppendEncoded(std::string& out, std::string_view text, int htmlEncode) {
    if (HasRawPrefix(text)) {
        out.append(text.substr(kRawPrefix.size()));
        return;
    }
    if (htmlEncode == 0) {
        out.append(text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '"': entity = "&quot;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        out.append(text.substr(start, i - start));
        out += entity;
        start = i + 1;
    }
    out.append(text.substr(start));
}

// An empty cell (the text of `line` from `start` on) shows one space, a cell
// of spaces keeps each of them.
void FinishCell(std::string& line, std::size_t start) {
    // The length is taken before the resize cuts the value off: two spaces give two entities, an
    // empty or NULL cell gives one, and " a " returns below with its plain spaces.
    const std::size_t spaces = line.size() - start;
    if (spaces != 0 && line.find_first_not_of(' ', start) != std::string::npos) return;
    line.resize(start);
    for (std::size_t i = 0; i < std::max<std::size_t>(spaces, 1); ++i) line += kSpace;
}

// Writes one grid: at once from a whole row set, or block by block as the
// rows arrive; rows are numbered (and alternate) across blocks.
class HTMLWriter {
public:
    HTMLWriter(const std::vector<Column>& columns, std::vector<std::string>& inlineImages, bool attachResults,
               int htmlEncode, const InstallFolder& home, OutputBudget* budget)
        : columns_(columns), inlineImages_(inlineImages), attachResults_(attachResults), htmlEncode_(htmlEncode),
          home_(home), budget_(budget) {}

    OutputBudget* Budget() const { return budget_; }

    void Begin(TextBuilder& html, bool noHeader, int resultIndex, const MetaDataRow* meta,
               const HtmlFigure* figure = nullptr) {
        if (meta && !meta->Title.empty()) html.Append("<p class='title'>" + meta->Title + "</p>\r\n");
        if (meta && !meta->Comments.empty()) html.Append("<p class='comments'>" + meta->Comments + "</p>\r\n");
        if (figure) html.Append(figure->Markup);
        // Mail programs honour the attribute or one of the styles; HtmlToText reads neither.
        const char* hidden = figure && !figure->Table ? " hidden style='display:none;mso-hide:all'" : "";
        html.Append("<table class=PLRQuery id=PLRQuery" + std::to_string(resultIndex) + hidden + " cellspacing=0>");
        if (!noHeader) AppendHeader(html);
        PrepareCellStarts();
    }

    void AppendRows(TextBuilder& html, const RowSet& rows) {
        for (std::size_t row = 0; row < rows.RowCount(); ++row) {
            // The separator goes before a row and depends on the count over all blocks, so a
            // second block opens with CR LF and the last row is followed directly by the end of
            // the table.
            if (rowsWritten_ > 0) html.Append("\r\n");
            AppendRow(html, rows, row);
            ++rowsWritten_;
        }
    }

    void End(TextBuilder& html, const MetaDataRow* meta) {
        html.Append("</table>");
        if (meta && !meta->Footnote.empty())
            html.Append("<span class='footnote'>" + meta->Footnote + "</span><br>\r\n");
    }

    // Twice the values (binary cells in hex) plus the markup of every cell
    // and row; room never written is never made resident.
    static std::size_t EstimatedBytes(const RowSet& rows) {
        const std::size_t columns = rows.ColumnCount();
        // The longer tag, that of alternate rows, is measured. With 3 columns this gives 3 x 35 +
        // 12 = 117 bytes a row; the terminating zero of each literal is part of the sum.
        const std::size_t markup = columns * (sizeof("<td class='dt alt col'></td>") + 6) + sizeof("<tr></tr>\r\n");
        return 2 * rows.ValueBytes() + (rows.RowCount() + 1) * markup + 4096;
    }

private:
    void AppendHeader(TextBuilder& html) {
        line_ = "<tr>";
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            RequireText(columns_[c].Name, c, std::nullopt);
            line_ += "<td class='hd col" + std::to_string(c + 1) + "'>";
            AppendEncoded(line_, columns_[c].Name, htmlEncode_);
            line_ += "</td>";
        }
        line_ += "</tr>\r\n";
        html.Append(line_);
    }

    void PrepareCellStarts() {
        for (std::size_t c = 1; c <= columns_.size(); ++c) {
            cellStarts_[0].push_back("<td class='dt col" + std::to_string(c) + "'>");
            cellStarts_[1].push_back("<td class='dt alt col" + std::to_string(c) + "'>");
        }
    }

    void AppendRow(TextBuilder& html, const RowSet& rows, std::size_t row) {
        line_ = "<tr>";
        // The first row takes the plain tags and the second the alt ones. After a block of 3 rows
        // the count is 3, so the next block begins with an alt row.
        const std::vector<std::string>& starts = cellStarts_[rowsWritten_ % 2];
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            line_ += starts[c];
            // Taken after the opening tag, so that FinishCell judges and replaces the value alone.
            const std::size_t start = line_.size();
            AppendCell(rows.At(row, c), columns_[c].Kind, c, rowsWritten_);
            FinishCell(line_, start);
            line_ += "</td>";
        }
        line_ += "</tr>";
        html.Append(line_);
    }

    void AppendCell(const Cell& cell, ColumnKind kind, std::size_t column, std::size_t row) {
        if (cell.IsNull) return;
        // Only a picture becomes an inline image; other bytes (a PostgreSQL
        // bytea of any content, say) show as hex, as short binary values do.
        const bool image = kind == ColumnKind::LongBinary && !attachResults_ && IsInlineImage(cell.Value);
        if (IsBinaryKind(kind) && !image) {
            AppendBinaryAsHex(line_, cell.Value);
        } else if (image) {
            // Charged before the file is made, so that passing the limit raises without adding one
            // more file. The path joins the list once the file is complete.
            if (budget_) budget_->ChargeImage();
            const std::string path = CreateInlineImage(home_, cell.Value, "");
            inlineImages_.push_back(path);
            line_ += "<img src='cid:" + FileNameOf(path) + "' />";
        } else {
            RequireText(cell.Value, column, row);
            AppendEncoded(line_, cell.Value, htmlEncode_);
        }
    }

    // The column name goes through Utf8ForDisplay because it may itself be the invalid text, as
    // when the header is checked. Rows count from 0, so the third row of the result is reported as
    // record number 3, whichever block brought it.
    void RequireText(std::string_view text, std::size_t column, std::optional<std::size_t> row) const {
        if (CountCharacters(text)) return;
        std::string where = "Field name: " + Utf8ForDisplay(columns_[column].Name);
        if (row) where += "\r\nRecord number: " + std::to_string(*row + 1);
        throw PelloraError(kErrorInvalidText, ServerSource("Utilities", "GetHTMLGrid"),
                           "The value is not valid UTF-8 text\r\n" + where);
    }

    const std::vector<Column>& columns_;
    std::vector<std::string>& inlineImages_;
    bool attachResults_;
    int htmlEncode_;
    const InstallFolder& home_;
    OutputBudget* budget_;
    // "<td class='dt col1'>" and so on, for even and for odd (alt) rows.
    std::vector<std::string> cellStarts_[2];
    std::string line_;
    std::size_t rowsWritten_ = 0;
};

}  // namespace

std::string GetHTMLGrid(RowSet& rows, bool noHeader, std::vector<std::string>& inlineImages,
                        bool attachResults, int htmlEncode, const std::string& /*guid*/, int resultIndex,
                        const MetaDataRow* meta, const InstallFolder& home, OutputBudget* budget) {
    HTMLWriter writer(rows.Columns(), inlineImages, attachResults, htmlEncode, home, budget);
    TextBuilder html(budget);
    html.Reserve(HTMLWriter::EstimatedBytes(rows));
    writer.Begin(html, noHeader, resultIndex, meta);
    writer.AppendRows(html, rows);
    writer.End(html, meta);
    rows.MoveFirst();
    return html.Take();
}

// HTMLWriter is local to this source file, so the header can only declare a nested class; deriving
// from it here completes that class.
class HtmlGridStream::Writer : public HTMLWriter {
public:
    using HTMLWriter::HTMLWriter;
};

HtmlGridStream::HtmlGridStream(const std::vector<Column>& columns, bool noHeader,
                               std::vector<std::string>& inlineImages, bool attachResults, int htmlEncode,
                               int resultIndex, const MetaDataRow* meta, const InstallFolder& home,
                               OutputBudget* budget, const HtmlFigure* figure)
    : writer_(std::make_unique<Writer>(columns, inlineImages, attachResults, htmlEncode, home, budget)),
      noHeader_(noHeader), resultIndex_(resultIndex), meta_(meta), figure_(figure) {}

// Defined where Writer is complete, which unique_ptr needs in order to delete it.
HtmlGridStream::~HtmlGridStream() = default;

std::string HtmlGridStream::Append(const RowSet& rows) {
    TextBuilder html(writer_->Budget());
    if (!started_) writer_->Begin(html, noHeader_, resultIndex_, meta_, figure_);
    started_ = true;
    writer_->AppendRows(html, rows);
    return html.Take();
}

std::string HtmlGridStream::Finish() {
    TextBuilder html(writer_->Budget());
    writer_->End(html, meta_);
    return html.Take();
}

std::string EncodeHTMLText(std::string_view text, int htmlEncode) {
    std::string encoded;
    AppendEncoded(encoded, text, htmlEncode);
    return encoded;
}

// "0" gives 0, while "2" and "-1" both give 1, so the result is one of two values.
int HTMLEncodeFlag(std::string_view setting) {
    const auto number = ParseNumber(setting);
    if (!number || !std::isfinite(*number)) return 1;
    return *number == 0 ? 0 : 1;
}

}  // namespace pellora
