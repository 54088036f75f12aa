/*
 * Lays out a row set as lines of text and feeds them to a PDF document. Column widths are measured
 * first, since padding any line needs them; the header and the rows follow, and the title,
 * comments and footnote go in around them. An empty separator selects padded columns, while any
 * other selects quoted values and leaves the width list empty. One position record is shared by
 * all the steps and updated before each piece of work, so that the two catch blocks of the entry
 * function can tell what was under way when an error came up.
 */
#include "server/documents/PDFGrid.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/Error.h"
#include "common/Utf8Text.h"
#include "server/documents/UnicodeTraits.h"
#include "server/format/GridValues.h"

namespace pellora {
namespace {

constexpr const char* kGridSource = "Pellora.EXE, Utilities, GetTextGrid";
constexpr const char* kCannotDisplay = "(cannot be displayed)";

// What the grid was doing, for the failure text. Only measuring the widths
// works column by column; a line fails once it is built, as a whole, so its
// cells are kept to find the one at fault.
struct GridPosition {
    // Held by reference, so the record number in a failure text comes from where the cursor stands
    // at that moment.
    const RowSet& Rows;
    std::string Column;  // the column being measured, if any
    std::string Line;
    std::vector<std::string> Cells;  // the texts of the line under way: column names or values
    bool InHeader = false;
};

std::string CellTextOf(const RowSet& rs, std::size_t row, std::size_t column) {
    const Cell cell = rs.At(row, column);
    // The null test comes before the kind test, so a null in a binary column gives empty text and
    // not the placeholder.
    if (cell.IsNull) return {};
    if (IsBinaryKind(rs.Columns()[column].Kind)) return kCannotDisplay;
    return std::string(cell.Value);
}

// UTF-8 text (already checked) followed by blanks up to `width` columns.
std::string PadRight(std::string_view text, std::size_t width) {
    std::string padded(text);
    const std::size_t length = TextColumns(text);
    // Text that is already wide enough is returned uncut. The length is in grid columns, not
    // bytes, so accented letters line up as well.
    if (length < width) padded.append(width - length, ' ');
    return padded;
}

// One header or data line from the column texts.
std::string BuildLine(const std::vector<std::string>& texts, const std::vector<std::size_t>& widths,
                      const std::string& separator) {
    std::string line;
    // Widths are read only when the separator is empty, which is why an empty list will do
    // otherwise. With widths 5 and 3, the texts "ab" and "x" give "ab", four blanks, "x" and three
    // blanks: each column is padded, then followed by one blank.
    for (std::size_t i = 0; i < texts.size(); ++i)
        line += separator.empty() ? PadRight(texts[i], widths[i]) + " "
                                  : CsvQuote(texts[i]) + separator;
    // Every value was given a separator, so one is taken off the end. A row set without columns
    // leaves the line empty and nothing is removed.
    if (!separator.empty() && line.ends_with(separator))
        line.resize(line.size() - separator.size());
    return line;
}

PelloraError WidthFailure(const PelloraError& error, const GridPosition& at) {
    return PelloraError(error.Number(), kGridSource,
                        "Could not determine the max field size \r\nField name: " + at.Column +
                            "\r\nError: " + error.Description());
}

// The first cell of the line under way that the document cannot show.
std::optional<std::size_t> CellItCannotShow(const GridPosition& at, PDFDoc& document) {
    // The check has to use the weight the line is drawn in, because the document is asked about
    // text and weight together.
    const bool bold = at.InHeader ? document.Def().GridIsHeaderBold : document.Def().GridIsBold;
    for (std::size_t i = 0; i < at.Cells.size(); ++i)
        if (!document.CanShow(at.Cells[i], bold)) return i;
    return std::nullopt;
}

// The error concerns a whole line, so the cells are tried again one by one to name a column. If
// none is at fault, the field name and value stay blank and the record number and line still show
// the place.
PelloraError LineFailure(const PelloraError& error, const GridPosition& at, PDFDoc& document) {
    std::string name;
    std::string value;
    if (const std::optional<std::size_t> cell = CellItCannotShow(at, document)) {
        name = Utf8ForDisplay(at.Rows.Columns()[*cell].Name);
        // In a header the cell text is the column name itself, so there is no value to report.
        if (!at.InHeader) value = Utf8ForDisplay(at.Cells[*cell]);
    }
    return PelloraError(error.Number(), kGridSource,
                        "Could not format a line \r\nField name: " + name + "\r\nField value: " + value +
                            "\r\nRecord number: " + std::to_string(at.Rows.CurrentRow() + 1) +
                            "\r\nLine: " + at.Line + "\r\nError: " + error.Description());
}

// The widest value in grid columns; MaxFieldSize checks the values and
// gives the width of a binary column.
std::size_t WidestValue(RowSet& rs, std::size_t column) {
    const std::size_t checked = MaxFieldSize(rs, column, ResultFormat::Pdf);
    if (IsBinaryKind(rs.Columns()[column].Kind)) return checked;
    std::size_t widest = 0;
    // Rows are read by index and the cursor is not used. A set without rows gives 0, and the
    // column name then decides the width.
    for (std::size_t row = 0; row < rs.RowCount(); ++row)
        widest = std::max(widest, TextColumns(CellTextOf(rs, row, column)));
    return widest;
}

std::vector<std::size_t> ColumnWidths(RowSet& rs, const std::string& separator, GridPosition& at) {
    std::vector<std::size_t> widths;
    // Separated values need no padding, so neither names nor values are measured here.
    if (!separator.empty()) return widths;
    for (std::size_t i = 0; i < rs.ColumnCount(); ++i) {
        // Set before the checks below, so that a failure in either of them names this column.
        at.Column = rs.Columns()[i].Name;
        // Called for its check alone; the count is not used.
        CheckedCharacterCount(at.Column);
        // The name counts even when no header is written: a 4-column name over values of at most 2
        // columns still gives 4.
        widths.push_back(std::max(TextColumns(at.Column), WidestValue(rs, i)));
    }
    // The caller's try block goes on to the title and comments, and a failure there must not be
    // put down to the last column.
    at.Column.clear();
    return widths;
}

void WriteHeader(RowSet& rs, const std::vector<std::size_t>& widths, const std::string& separator,
                 PDFDoc& document, GridPosition& at) {
    at.Cells.clear();
    for (const Column& column : rs.Columns()) at.Cells.push_back(column.Name);
    // Decides which weight a failure is checked against and whether a field value is reported.
    at.InHeader = true;
    const std::string header = BuildLine(at.Cells, widths, separator);
    // Widths 3 and 2 give "--- -- ", matching the blank BuildLine puts after each column. With a
    // separator the underline stays empty.
    std::string underline;
    if (separator.empty())
        for (std::size_t width : widths) underline += std::string(width, '-') + " ";
    at.Line = header;
    document.StartObject(kParagraphGridHeader, header);
    document.SetHeaderLine1(header);
    // WriteRows starts no object of its own, so the rows follow the underline in this one. Without
    // a header, WritePDFGrid has to start it instead.
    document.StartObject(kParagraphGrid, "");
    document.AddText(underline);
    document.SetHeaderLine2(underline);
}

void WriteRows(RowSet& rs, const std::vector<std::size_t>& widths, const std::string& separator,
               PDFDoc& document, GridPosition& at) {
    // An alias, not a copy: filling the texts also records the row's cells for LineFailure.
    std::vector<std::string>& texts = at.Cells;
    texts.assign(rs.ColumnCount(), {});
    at.InHeader = false;
    for (rs.MoveFirst(); !rs.IsEOF(); rs.MoveNext()) {
        for (std::size_t i = 0; i < rs.ColumnCount(); ++i)
            texts[i] = CellTextOf(rs, rs.CurrentRow(), i);
        // Stored before it is handed over, so that a line the document refuses appears in the
        // failure text.
        at.Line = BuildLine(texts, widths, separator);
        document.AddText(at.Line);
    }
}

}  // namespace

void WritePDFGrid(RowSet& rs, bool noHeader, int /*width*/, const std::string& separator,
                  const MetaDataRow* metaData, PDFDoc& document) {
    GridPosition at{rs, {}, {}, {}, false};
    std::vector<std::size_t> widths;
    try {
        document.StartNewSection();
        widths = ColumnWidths(rs, separator, at);
        if (metaData && !metaData->Title.empty())
            document.StartObject(kParagraphTitle, metaData->Title);
        if (metaData && !metaData->Comments.empty())
            document.StartObject(kParagraphComments, metaData->Comments);
    } catch (const PelloraError& error) {
        throw WidthFailure(error, at);
    }
    try {
        if (noHeader)
            document.StartObject(kParagraphGrid, "");
        else
            WriteHeader(rs, widths, separator, document, at);
        WriteRows(rs, widths, separator, document, at);
        // The rows are done. With no cells and no line left, a failing footnote is not blamed on
        // the last row.
        at.Line.clear();
        at.Cells.clear();
        if (metaData && !metaData->Footnote.empty())
            document.StartObject(kParagraphFootnote, metaData->Footnote);
    } catch (const PelloraError& error) {
        throw LineFailure(error, at, document);
    }
}

}  // namespace pellora
