/*
 * Writes one result set as one worksheet, from the top down because the workbook takes rows in
 * ascending order: title, comments, header, data, then the row limit notice and the footnote. The
 * looks and the kind of each column are settled before the first cell is written. While rows are
 * written, the widest text of each column is noted, and these widths size the columns afterwards.
 * A chart is added once the range of data rows is known.
 */
#include "server/documents/WorksheetGrid.h"

#include "server/results/Color.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "common/Error.h"
#include "common/Numeric.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/FormatSettings.h"
#include "server/documents/Rounding.h"
#include "server/format/GridValues.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"

namespace pellora {
namespace {

// The longest worksheet name that spreadsheet programs accept.
constexpr std::size_t kMaxSheetNameCharacters = 31;
constexpr std::size_t kMaxBinaryCharacters = 1024;
constexpr double kMinFontSize = 1;
constexpr double kMaxFontSize = 409;

// ParseColor's red + 256 * green + 65536 * blue as 0xRRGGBB.
std::uint32_t ToRgb(std::uint32_t parsed) {
    // For example 0x332211, red 0x11 in the low byte, becomes 0x112233.
    const std::uint32_t red = parsed & 0xFF, green = (parsed >> 8) & 0xFF,
                        blue = (parsed >> 16) & 0xFF;
    return (red << 16) | (green << 8) | blue;
}

// Turns one block's settings into a cell look; sizeKey serves the error message.
CellLook LookOf(const BlockLook& block, const char* sizeKey) {
    CellLook look;
    look.Bold = block.Bold;
    look.Italic = block.Italic;
    look.FontName = block.FontName;
    // Rounded before the range check: 10.5 becomes 10 and 11.5 becomes 12, while 0.5 becomes 0 and
    // is refused.
    look.FontSize = RoundHalfEven(block.FontSize);
    if (look.FontSize < kMinFontSize || look.FontSize > kMaxFontSize)
        throw PelloraError(kErrorInvalidNumber, ServerSource("Utilities", "WriteWorksheet"),
                           std::string("Attribute ") + sizeKey + " has an invalid value");
    look.FontColor = ToRgb(ParseColor(block.Color));
    const std::uint32_t background = ToRgb(ParseColor(block.BackgroundColor));
    // White is left as no fill, since a solid white fill would hide the sheet's gridlines.
    if (background != 0xFFFFFF) look.FillColor = background;
    return look;
}

struct SheetLooks {
    CellLook Title, Comments, Header, Detail, Footnote, Limit;
};

// All blocks are resolved at once, so an invalid font size raises an error even when its block has
// no text to write.
SheetLooks LooksOf(const DocumentFormatSettings& settings) {
    SheetLooks looks;
    looks.Title = LookOf(settings.Look(FormatBlock::Title), "titlefontsize");
    looks.Comments = LookOf(settings.Look(FormatBlock::Comments), "commentsfontsize");
    looks.Header = LookOf(settings.Look(FormatBlock::GridHeader), "gridheaderfontsize");
    looks.Detail = LookOf(settings.Look(FormatBlock::GridDetail), "griddetailfontsize");
    looks.Footnote = LookOf(settings.Look(FormatBlock::Footnote), "footnotefontsize");
    looks.Limit.FontColor = 0xFF0000;
    return looks;
}

// A null gives empty text. Binary values are cut after the conversion, so the limit counts hex
// characters, not bytes.
std::string CellText(const Cell& cell, ColumnKind kind) {
    if (cell.IsNull) return {};
    if (IsBinaryKind(kind)) return BinaryToHex(cell.Value).substr(0, kMaxBinaryCharacters);
    return std::string(TrimSpaces(cell.Value));
}

// Beyond this many significant digits a double would change the number.
constexpr std::size_t kExactDigits = 15;
constexpr double kMaxColumnWidth = 80;

// Counts from the first nonzero digit and stops at an exponent; sign and point are skipped,
// trailing zeros count. "0.00120" gives 3, "1200" gives 4.
std::size_t SignificantDigits(std::string_view text) {
    std::size_t digits = 0;
    bool leading = true;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (c != '0') leading = false;
        if (!leading) ++digits;
    }
    return digits;
}

// Reads exactly `count` characters as a number. A failure clears ok and no later call sets it
// again, so the caller can read several fields and test once. A range past the end gives 0 without
// reading.
int Digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
    int value = 0;
    if (at + count > text.size()) {
        ok = false;
        return 0;
    }
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
    ok = ok && error == std::errc() && end == text.data() + at + count;
    return value;
}

// "YYYY-MM-DD", optionally followed by " " or "T" and "HH:MM[:SS[.fff]]", as
// the clients write dates; anything else stays text.
std::optional<SheetDateTime> ParseDateTime(std::string_view text) {
    // The size is tested first, so the indices stay inside the text.
    bool ok = text.size() >= 10 && text[4] == '-' && text[7] == '-';
    SheetDateTime when;
    when.Year = Digits(text, 0, 4, ok);
    when.Month = Digits(text, 5, 2, ok);
    when.Day = Digits(text, 8, 2, ok);
    if (ok && text.size() > 10) {
        // Once something follows the date, hours and minutes are both required: "2024-05-01 10"
        // stays text. A bare date keeps midnight.
        ok = (text[10] == ' ' || text[10] == 'T') && text.size() >= 16 && text[13] == ':';
        when.Hour = Digits(text, 11, 2, ok);
        when.Minute = Digits(text, 14, 2, ok);
        if (ok && text.size() > 16) {
            ok = text[16] == ':';
            const auto seconds = ParseNumber(text.substr(17));
            // Limits the seconds to digits and points, so "10:20:30Z" or an exponent makes the
            // whole value stay text.
            ok = ok && seconds.has_value() && text.substr(17).find_first_not_of("0123456789.") == std::string_view::npos;
            when.Second = seconds.value_or(0);
        }
    }
    // libxlsxwriter's dates begin in 1900.
    ok = ok && when.Year >= 1900 && when.Month >= 1 && when.Month <= 12 && when.Day >= 1 && when.Day <= 31 &&
         when.Hour < 24 && when.Minute < 60 && when.Second < 60;
    if (!ok) return std::nullopt;
    return when;
}

// How each column is written: text (as always), numbers, or dates.
enum class CellKind { Text, Number, ChartNumber, Date, DateTime };

// Gives one kind per column, in column order. A chart's Y columns are tested first and become
// numbers even when numericCells is off, because the chart draws from those cells.
std::vector<CellKind> CellKinds(const RowSet& rs, bool numericCells, const std::optional<ChartColumns>& chart) {
    std::vector<CellKind> kinds;
    for (std::size_t i = 0; i < rs.ColumnCount(); ++i) {
        const ColumnKind kind = rs.Columns()[i].Kind;
        CellKind cell = CellKind::Text;
        if (chart && std::find(chart->Y.begin(), chart->Y.end(), i) != chart->Y.end()) cell = CellKind::ChartNumber;
        else if (numericCells && IsNumericKind(kind)) cell = CellKind::Number;
        else if (numericCells && kind == ColumnKind::Date) cell = CellKind::Date;
        else if (numericCells && kind == ColumnKind::DateTime) cell = CellKind::DateTime;
        kinds.push_back(cell);
    }
    return kinds;
}

}  // namespace

std::string WorksheetName(const MetaDataRow* metaData, int resultIndex) {
    if (!metaData || metaData->Title.empty()) return "Query " + std::to_string(resultIndex);
    std::string name(FirstCharacters(metaData->Title, kMaxSheetNameCharacters));
    // Works byte by byte, which cannot split a UTF-8 character because the replaced ones are
    // ASCII. Replacing rather than removing keeps the length: "Sales 2024/25" becomes "Sales 2024
    // 25".
    for (char& c : name)
        if (std::string_view(":\\/?*[]").find(c) != std::string_view::npos) c = ' ';
    // Spreadsheet programs refuse a name that starts or ends with an apostrophe.
    if (name.front() == '\'') name.front() = ' ';
    if (name.back() == '\'') name.back() = ' ';
    return name;
}

void WriteWorksheet(RowSet& rs, bool noHeader, Workbook& workbook, int resultIndex,
                    const pugi::xml_node& xDef, const MetaDataRow* metaData) {
    const std::string name = WorksheetName(metaData, resultIndex);
    // Results count from 1. A later result goes through AddWorksheet, which first creates the
    // initial sheet if none was named.
    lxw_worksheet* sheet =
        resultIndex == 1 ? workbook.NameFirstWorksheet(name) : workbook.AddWorksheet(name);
    const DocumentFormatSettings settings = ReadXlsFormat(xDef);
    if (settings.RightToLeft) workbook.SetRightToLeft(sheet);
    const SheetLooks looks = LooksOf(settings);
    const auto columns = static_cast<std::uint16_t>(rs.ColumnCount());
    const ChartOptions* chartOptions = metaData && metaData->Chart ? &*metaData->Chart : nullptr;
    std::optional<ChartColumns> chart;
    // Resolved before CellKinds, which needs the Y columns.
    if (chartOptions) {
        chart = ResolveChartColumns(*chartOptions, rs.Columns());
        CheckChartRows(*chartOptions, rs.RowCount());
    }
    const std::vector<CellKind> kinds = CellKinds(rs, settings.NumericCells, chart);
    CellLook dateLook = looks.Detail, dateTimeLook = looks.Detail;
    dateLook.NumberFormat = "yyyy-mm-dd";
    dateTimeLook.NumberFormat = "yyyy-mm-dd hh:mm:ss";
    std::vector<std::size_t> widths(columns, 0);
    // One cell of a row: a number or date where its column holds them, else its text.
    auto writeCell = [&](std::uint32_t at, std::uint16_t i) {
        const Cell cell = rs.Current(i);
        const std::string text = CellText(cell, rs.Columns()[i].Kind);
        widths[i] = std::max(widths[i], CountValidCharacters(text));
        const auto column = static_cast<std::uint16_t>(i + 1);
        switch (kinds[i]) {
            case CellKind::ChartNumber:
                // Without a number the cell is left unwritten, so no text lands among the chart's
                // values. Here and below, return ends the cell, while break goes on to write it as
                // text.
                if (const auto number = ChartNumber(*chartOptions, cell, rs.Columns()[i], rs.CurrentRow()))
                    return workbook.WriteNumber(sheet, at, column, *number, looks.Detail);
                return;
            case CellKind::Number:
                // A 17-digit account number, for example, stays text, as a double would change its
                // last digits.
                if (const auto number = ParseNumber(text); number && SignificantDigits(text) <= kExactDigits)
                    return workbook.WriteNumber(sheet, at, column, *number, looks.Detail);
                break;
            case CellKind::Date:
            case CellKind::DateTime:
                if (const auto when = ParseDateTime(text))
                    return workbook.WriteDateTime(sheet, at, column, *when,
                                                  kinds[i] == CellKind::Date ? dateLook : dateTimeLook);
                break;
            case CellKind::Text: break;
        }
        workbook.WriteText(sheet, at, column, text, looks.Detail);
    };

    // A blank row follows the title and the comments: with both, they stand in rows 1 and 3 and
    // the header in row 5; with neither, the header is in row 1.
    std::uint32_t row = 1;
    if (metaData && !metaData->Title.empty()) {
        workbook.WriteText(sheet, 1, 1, metaData->Title, looks.Title);
        row = 3;
    }
    if (metaData && !metaData->Comments.empty()) {
        workbook.WriteText(sheet, row, 1, metaData->Comments, looks.Comments);
        row += 2;
    }
    // 0 stands for no header; as NameRow it makes the chart series carry their names as text.
    const std::uint32_t headerRow = noHeader ? 0 : row;
    if (!noHeader) {
        for (std::uint16_t i = 0; i < columns; ++i) {
            workbook.WriteText(sheet, row, static_cast<std::uint16_t>(i + 1), rs.Columns()[i].Name,
                               looks.Header);
            widths[i] = CountValidCharacters(rs.Columns()[i].Name);
        }
        ++row;
    }
    const std::uint32_t firstRow = row;
    // Stops one row short of kWorksheetLimitRow, which is kept for the notice. Afterwards row is
    // one past the last data row: ten rows from row 2 leave it at 12.
    for (rs.MoveFirst(); !rs.IsEOF() && row < kWorksheetLimitRow; rs.MoveNext(), ++row)
        for (std::uint16_t i = 0; i < columns; ++i) writeCell(row, i);
    // Numbers and dates too wide for their column show as ###, so columns are sized: 12 characters
    // give 14, 100 are capped at 80.
    if (settings.NumericCells)
        for (std::uint16_t i = 0; i < columns; ++i)
            workbook.SetColumnWidth(sheet, static_cast<std::uint16_t>(i + 1),
                                    std::min(kMaxColumnWidth, static_cast<double>(widths[i]) + 2));
    // Without data rows LastRow would fall below FirstRow, so no chart is made. The fields are
    // filled by position. With 3 columns the chart starts in column 5, leaving column 4 free,
    // level with the header or else the first data row.
    if (chart && row > firstRow) {
        SheetChart native{chartOptions->Type, name, chartOptions->Title, firstRow, row - 1,
                          static_cast<std::uint16_t>(chart->X + 1), {}, headerRow ? headerRow : firstRow,
                          static_cast<std::uint16_t>(columns + 2), chartOptions->Width, chartOptions->Height};
        for (std::size_t y : chart->Y)
            native.Values.push_back({static_cast<std::uint16_t>(y + 1), headerRow, rs.Columns()[y].Name});
        workbook.AddChart(sheet, native);
    }
    // Rows are left over, so the loop stopped at the limit and this row holds no data; the notice
    // goes to the right of the last column.
    if (!rs.IsEOF())
        workbook.WriteText(sheet, kWorksheetLimitRow, static_cast<std::uint16_t>(columns + 1),
                           kRowLimitText, looks.Limit);
    // Leaves one blank row after the data; after a cut result it stands directly below the notice,
    // so rows still ascend.
    if (metaData && !metaData->Footnote.empty())
        workbook.WriteText(sheet, row + 1, 1, metaData->Footnote, looks.Footnote);
}

}  // namespace pellora
