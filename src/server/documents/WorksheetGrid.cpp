/*
 * Lays one result set out on one worksheet, strictly from top to bottom, because the workbook
 * sends each row to disk once the next begins. WriteWorksheet takes or adds the sheet, turns the
 * format settings into cell looks, and then carries one row counter through title, comments,
 * header, data and footnote. The looks are built before the first cell is written, so a bad font
 * size or colour raises while the sheet exists but is still empty.
 */
#include "server/documents/WorksheetGrid.h"

#include "server/results/Color.h"

#include <string_view>

#include "common/Error.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/FormatSettings.h"
#include "server/documents/Rounding.h"
#include "server/format/GridValues.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"

namespace pellora {
namespace {

constexpr std::size_t kMaxSheetNameCharacters = 31;
constexpr std::size_t kMaxBinaryCharacters = 1024;
constexpr double kMinFontSize = 1;
constexpr double kMaxFontSize = 409;

// ParseColor's red + 256 * green + 65536 * blue as 0xRRGGBB.
std::uint32_t ToRgb(std::uint32_t parsed) {
    // Red and blue change places: red 255, green 128, blue 0 arrives as 0x0080FF and leaves as
    // 0xFF8000.
    const std::uint32_t red = parsed & 0xFF, green = (parsed >> 8) & 0xFF,
                        blue = (parsed >> 16) & 0xFF;
    return (red << 16) | (green << 8) | blue;
}

CellLook LookOf(const BlockLook& block, const char* sizeKey) {
    CellLook look;
    look.Bold = block.Bold;
    look.Italic = block.Italic;
    look.FontName = block.FontName;
    look.FontSize = RoundHalfEven(block.FontSize);
    // The range applies to the rounded size, so 409.4 passes as 409. `sizeKey` serves only to name
    // the offending attribute in the message.
    if (look.FontSize < kMinFontSize || look.FontSize > kMaxFontSize)
        throw PelloraError(kErrorInvalidNumber, ServerSource("Utilities", "WriteWorksheet"),
                           std::string("Attribute ") + sizeKey + " has an invalid value");
    look.FontColor = ToRgb(ParseColor(block.Color));
    const std::uint32_t background = ToRgb(ParseColor(block.BackgroundColor));
    // White means no fill at all; a solid white fill would cover the sheet's gridlines.
    if (background != 0xFFFFFF) look.FillColor = background;
    return look;
}

struct SheetLooks {
    CellLook Title, Comments, Header, Detail, Footnote, Limit;
};

SheetLooks LooksOf(const DocumentFormatSettings& settings) {
    SheetLooks looks;
    looks.Title = LookOf(settings.Look(FormatBlock::Title), "titlefontsize");
    looks.Comments = LookOf(settings.Look(FormatBlock::Comments), "commentsfontsize");
    looks.Header = LookOf(settings.Look(FormatBlock::GridHeader), "gridheaderfontsize");
    looks.Detail = LookOf(settings.Look(FormatBlock::GridDetail), "griddetailfontsize");
    looks.Footnote = LookOf(settings.Look(FormatBlock::Footnote), "footnotefontsize");
    // The limit notice has no settings block of its own: it keeps the default font and size and is
    // red.
    looks.Limit.FontColor = 0xFF0000;
    return looks;
}

std::string CellText(const Cell& cell, ColumnKind kind) {
    if (cell.IsNull) return {};
    // The cut leaves room for "0x" and 511 bytes (2 + 2 * 511 = 1024), so it never splits the two
    // digits of a byte.
    if (IsBinaryKind(kind)) return BinaryToHex(cell.Value).substr(0, kMaxBinaryCharacters);
    return std::string(TrimSpaces(cell.Value));
}

}  // namespace

std::string WorksheetName(const MetaDataRow* metaData, int resultIndex) {
    if (!metaData || metaData->Title.empty()) return "Query " + std::to_string(resultIndex);
    std::string name(FirstCharacters(metaData->Title, kMaxSheetNameCharacters));
    // Working byte by byte is sound in UTF-8, since these ASCII characters never occur inside a
    // longer sequence. Each is replaced one for one, so the 31-character limit still holds.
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
    lxw_worksheet* sheet =
        resultIndex == 1 ? workbook.NameFirstWorksheet(name) : workbook.AddWorksheet(name);
    const DocumentFormatSettings settings = ReadXlsFormat(xDef);
    if (settings.RightToLeft) workbook.SetRightToLeft(sheet);
    const SheetLooks looks = LooksOf(settings);
    const auto columns = static_cast<std::uint16_t>(rs.ColumnCount());

    // `row` is the next row to write. With title and comments they take rows 1 and 3, the header
    // row 5 and the data starts at 6; without a title the comments move up to row 1.
    std::uint32_t row = 1;
    if (metaData && !metaData->Title.empty()) {
        workbook.WriteText(sheet, 1, 1, metaData->Title, looks.Title);
        row = 3;
    }
    if (metaData && !metaData->Comments.empty()) {
        workbook.WriteText(sheet, row, 1, metaData->Comments, looks.Comments);
        row += 2;
    }
    if (!noHeader) {
        for (std::uint16_t i = 0; i < columns; ++i)
            workbook.WriteText(sheet, row, static_cast<std::uint16_t>(i + 1), rs.Columns()[i].Name,
                               looks.Header);
        ++row;
    }
    // Data stops at row 1048573, one above the limit row. Afterwards `row` is the first row
    // without data, which places the footnote after one blank row.
    for (rs.MoveFirst(); !rs.IsEOF() && row < kWorksheetLimitRow; rs.MoveNext(), ++row)
        for (std::uint16_t i = 0; i < columns; ++i)
            workbook.WriteText(sheet, row, static_cast<std::uint16_t>(i + 1),
                               CellText(rs.Current(i), rs.Columns()[i].Kind), looks.Detail);
    // A result that ends exactly at the limit is at EOF here and gets no notice. Otherwise the
    // notice stands one column to the right of the data.
    if (!rs.IsEOF())
        workbook.WriteText(sheet, kWorksheetLimitRow, static_cast<std::uint16_t>(columns + 1),
                           kRowLimitText, looks.Limit);
    if (metaData && !metaData->Footnote.empty())
        workbook.WriteText(sheet, row + 1, 1, metaData->Footnote, looks.Footnote);
}

}  // namespace pellora
