/*
 * Writes an RTF document as one string. Colours, fonts and sizes are kept in arrays whose
 * positions are the numbers used in the control words. AddTable opens a table, the text methods
 * store finished paragraphs in it, and the grid methods collect rows in a shared buffer until
 * FinalizeTable moves them into the table. Sizes, emphasis and page width are read while texts and
 * tables are added, so they must be set first; colours, fonts and margins are written out by
 * FinalizeDocument, which joins everything.
 */
#include "server/documents/RTF.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/Windows1252.h"
#include "common/Utf8Text.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/Rounding.h"
#include "server/format/GridValues.h"

namespace pellora {
namespace {

constexpr const char* kCompany = "Pellora";
constexpr double kTwipsPerInch = 1440;
constexpr const char* kRowStart =
    "\\trowd\\trpaddl50\\trpaddt50\\trpaddr50\\trpaddb50\\trpaddfl3\\trpaddft3\\trpaddfr3\\trpaddfb"
    "3";
// Ends in \cellx so that the caller can append the cell's right edge. Colour 5 is the
// "gridheaderback" entry of the colour table.
constexpr const char* kHeaderCellStart =
    "\\clcbpat5\\chcbpat5\\clbrdrt\\brdrw5\\brdrs\\clbrdrl\\brdrw5\\brdrs\\clbrdrb\\brdrw5\\brdrs"
    "\\clbrdrr\\brdrw5\\brdrs\\cellx";
constexpr const char* kDetailCellStart =
    "\\clbrdrt\\clcbpat6\\chcbpat6\\brdrw5\\brdrs\\clbrdrl\\brdrw5\\brdrs\\clbrdrb\\brdrw5\\brdrs"
    "\\clbrdrr\\brdrw5\\brdrs\\cellx";

// The order is part of the format: a name's position is its index in the colour table and, for the
// first five, in the font table. The control words below rely on it, as \cf2\f2 for "gridheader"
// and \chcbpat7 for "titleback", so reordering means changing them too.
constexpr std::array<std::string_view, 10> kBlockNames = {
    "title",          "comments",       "gridheader", "griddetail",   "footnote",
    "gridheaderback", "griddetailback", "titleback",  "commentsback", "footnoteback"};

// A background name throws, but an unknown name has index 0 and so reaches the title's font.
std::size_t FontIndex(std::string_view blockName) {
    const std::size_t index = RTF::BlockIndex(blockName);
    if (index >= 5) throw std::out_of_range("block " + std::string(blockName) + " has no font");
    return index;
}

// Whole twips: a control word takes an integer, and a fraction after it would
// show as text at the top of the document.
std::string Twips(double inches) {
    return fmt::format("{}", static_cast<long long>(RoundHalfEven(inches * kTwipsPerInch)));
}

void AppendUnicode(std::string& rtf, char32_t codePoint) {
    auto append16 = [&rtf](std::uint32_t unit) {
        rtf += fmt::format("\\u{}?", static_cast<std::int16_t>(static_cast<std::uint16_t>(unit)));
    };
    if (codePoint <= 0xFFFF) {
        append16(codePoint);
        return;
    }
    const std::uint32_t offset = codePoint - 0x10000;
    append16(0xD800 + (offset >> 10));
    append16(0xDC00 + (offset & 0x3FF));
}

}  // namespace

std::string RtfEscape(std::string_view text) {
    std::optional<std::u32string> codePoints = DecodeUtf8(text);
    if (!codePoints)
        throw PelloraError(kErrorNotWindows1252, ServerSource("RTF", "Escape"),
                           "Text is not valid UTF-8");
    std::string rtf;
    rtf.reserve(text.size());
    for (std::size_t i = 0; i < codePoints->size(); ++i) {
        const char32_t c = (*codePoints)[i];
        if (c == '\\' || c == '{' || c == '}') {
            rtf += '\\';
            rtf += static_cast<char>(c);
        } else if (c == '\r' || c == '\n') {
            // CR LF counts as one line break; a lone CR or LF is a break too.
            if (c == '\r' && i + 1 < codePoints->size() && (*codePoints)[i + 1] == '\n') ++i;
            // The blank ends the control word and is not shown; without it, a following letter
            // would join the word.
            rtf += "\\line ";
        } else if (c == '\t') {
            rtf += "\\tab ";
        } else if (c >= 0x20 && c < 0x7F) {
            rtf += static_cast<char>(c);
        } else if (std::optional<unsigned char> byte = Windows1252Byte(c)) {
            // For example, "é" becomes \'e9 and the euro sign \'80.
            rtf += fmt::format("\\'{:02x}", *byte);
        } else {
            AppendUnicode(rtf, c);
        }
    }
    return rtf;
}

std::size_t RTF::BlockIndex(std::string_view blockName) {
    const std::string lowered = LowerText(blockName);
    const auto found = std::find(kBlockNames.begin(), kBlockNames.end(), lowered);
    return found == kBlockNames.end() ? 0 : static_cast<std::size_t>(found - kBlockNames.begin());
}

// The colour goes into the colour table as it stands, so it must be nothing
// but \red, \green and \blue control words.
void RTF::AddColor(std::string_view blockName, const std::string& colorInfo) {
    // An empty string matches as well and leaves a bare ";" in the table, which stands for the
    // automatic colour. Since no semicolon can match, a colour cannot shift the entries after it.
    static const std::regex colour(R"((\\(red|green|blue)\d{1,3})*)");
    if (!std::regex_match(colorInfo, colour))
        throw PelloraError(kErrorRTFColor, ServerSource("RTF", "AddColor"),
                           "The colour " + colorInfo +
                               " is invalid. Colours are written as \\redR\\greenG\\blueB with "
                               "components from 0 to 255.");
    colors_[BlockIndex(blockName)] = colorInfo;
}

void RTF::AddFont(std::string_view blockName, const std::string& fontInfo) {
    fonts_[FontIndex(blockName)] = fontInfo;
}

void RTF::AddFontSize(std::string_view blockName, double fontSize) {
    // \fs counts half points, and the size is rounded to whole points first: 10.5 gives 10 and is
    // stored as 20, 11.5 gives 12 and is stored as 24.
    const double halfPoints = RoundHalfEven(fontSize) * 2;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(halfPoints >= 0 && halfPoints <= std::numeric_limits<std::int16_t>::max()))
        throw PelloraError(kErrorInvalidNumber, ServerSource("RTF", "AddFontSize"),
                           "The font size " + fmt::format("{}", fontSize) + " of " +
                               std::string(blockName) + " is invalid");
    fontSizes_[FontIndex(blockName)] = static_cast<std::int16_t>(halfPoints);
}

// The reference is good only until the next AddTable, which may move the tables in memory.
RTFTableType& RTF::CurrentTable() {
    if (tables_.empty()) throw std::logic_error("RTF text added before a table");
    return tables_.back();
}

std::string RTF::FormatText(std::string_view text, bool bold, bool italic) const {
    // The blank is needed even without emphasis, because it ends the control word before the text.
    // After \fs24, the text "5 items" would otherwise be read as \fs245.
    return std::string(bold ? "\\b" : "") + (italic ? "\\i" : "") + " " + RtfEscape(text) +
           (bold ? "\\b0" : "") + (italic ? "\\i0" : "");
}

void RTF::AddTable(bool noHeader, const RowSet& rs) {
    tables_.emplace_back();
    // Rows of an earlier table that were not finalized are dropped here.
    lines_.clear();
    lines_.reserve(rs.RowCount() + (noHeader ? 0 : 1));
    const auto width = static_cast<std::int64_t>(
        RoundHalfEven((PaperWidth - MarginLeft - MarginRight) * kTwipsPerInch));
    const auto fields = static_cast<std::int64_t>(rs.ColumnCount());
    RTFTableType& table = tables_.back();
    // Columns are one inch wide unless they overrun the space between the margins, which is then
    // shared equally. With 6.5 inches, or 9360 twips, 6 columns stay at 1440 and 8 columns get
    // 1170.
    table.FieldWidth = 1440;
    if (fields > 0 && fields * 1440 > width)
        table.FieldWidth = static_cast<std::int32_t>(
            RoundHalfEven(static_cast<double>(width) / static_cast<double>(fields)));
}

void RTF::AddTitle(std::string_view text) {
    // The size is baked into the text here, so a later AddFontSize does not change it. A second
    // title for the same table replaces the first.
    CurrentTable().Title = "\\pard\\cf0\\f0\\chcbpat7\\fs" + std::to_string(fontSizes_[0]) +
                           FormatText(text, IsTitleBold, IsTitleItalic);
}

void RTF::AddComments(std::string_view text) {
    CurrentTable().Comments = "\\pard\\cf1\\f1\\chcbpat8\\fs" + std::to_string(fontSizes_[1]) +
                              FormatText(text, IsCommentsBold, IsCommentsItalic);
}

void RTF::AddFootnote(std::string_view text) {
    CurrentTable().Footnote = "\\pard\\cf4\\f4\\chcbpat9\\fs" + std::to_string(fontSizes_[4]) +
                              FormatText(text, IsFootnoteBold, IsFootnoteItalic);
}

void RTF::AppendRow(std::string row) {
    // Fetched before the push, so that a row without a table throws and leaves the buffer
    // unchanged.
    RTFTableType& table = CurrentTable();
    lines_.push_back(std::move(row));
    table.CurrentIndex = static_cast<std::int32_t>(lines_.size());
}

void RTF::AddGridHeader(const RowSet& rs) {
    const std::int32_t fieldWidth = CurrentTable().FieldWidth;
    std::string definitions;
    std::string cells;
    for (std::size_t i = 0; i < rs.ColumnCount(); ++i) {
        // \cellx takes the cell's right edge, not its width: at 1170 twips a column, the third
        // cell ends at 3510. RTF wants all cell definitions of a row before its contents, hence
        // the two strings.
        definitions += kHeaderCellStart +
                       std::to_string(static_cast<std::int64_t>(fieldWidth) *
                                      static_cast<std::int64_t>(i + 1)) +
                       "\r\n";
        cells += "\\pard\\intbl " +
                 FormatText(rs.Columns()[i].Name, IsGridHeaderBold, IsGridHeaderItalic) +
                 "\\cell\r\n";
    }
    AppendRow(std::string(kRowStart) + "\\cf2\\f2\\fs" + std::to_string(fontSizes_[2]) + "\r\n" +
              definitions + cells + "\\row");
}

void RTF::AddGridLine(const RowSet& rs) {
    const std::int32_t fieldWidth = CurrentTable().FieldWidth;
    std::string definitions;
    std::string cells;
    for (std::size_t i = 0; i < rs.ColumnCount(); ++i) {
        const Cell cell = rs.Current(i);
        // A null becomes an empty cell, so the row keeps as many cells as it has definitions.
        const std::string value = cell.IsNull                          ? std::string()
                                  : IsBinaryKind(rs.Columns()[i].Kind) ? BinaryToHex(cell.Value)
                                                                       : std::string(cell.Value);
        definitions += kDetailCellStart +
                       std::to_string(static_cast<std::int64_t>(fieldWidth) *
                                      static_cast<std::int64_t>(i + 1)) +
                       "\r\n";
        cells += "\\pard\\intbl " + FormatText(value, IsGridDetailBold, IsGridDetailItalic) +
                 "\\cell\r\n";
    }
    AppendRow(std::string(kRowStart) + "\\clcbpat6\\cf3\\f3\\fs" + std::to_string(fontSizes_[3]) +
              "\r\n" + definitions + cells + "\\row");
}

void RTF::FinalizeTable() {
    // Call this once per table: a second call would replace the rows with the now empty buffer.
    CurrentTable().TableLines = std::move(lines_);
    lines_.clear();
}

void RTF::FinalizeDocument() {
    std::string rtf = "{\\rtf\\ansi\\deff0 {\\fonttbl";
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
        // A semicolon ends a font name in the font table.
        std::string name = RtfEscape(fonts_[i]);
        // The replacement contains no semicolon, so the search ends.
        for (std::size_t at; (at = name.find(';')) != std::string::npos;)
            name.replace(at, 1, "\\'3b");
        rtf += "{\\f" + std::to_string(i) + " " + name + ";}";
    }
    rtf += "}{\\colortbl";
    // Each entry gets its semicolon even when no colour was set, which keeps the indices in step
    // with the block names.
    for (const std::string& colour : colors_) rtf += colour + ";";
    rtf += std::string("}{\\info {\\author Pellora}{\\company ") + kCompany + "}}";
    const std::pair<const char*, double> measures[] = {
        {"\\margl", MarginLeft},   {"\\margr", MarginRight}, {"\\margt", MarginTop},
        {"\\margb", MarginBottom}, {"\\paperw", PaperWidth}, {"\\paperh", PaperHeight}};
    for (const auto& [word, inches] : measures)
        if (inches != 0) rtf += word + Twips(inches);
    if (IsLandscape) rtf += "\\landscape";
    for (const RTFTableType& table : tables_) {
        if (!table.Title.empty()) rtf += table.Title + "\\par\\par";
        if (!table.Comments.empty()) rtf += table.Comments + "\\par\\par";
        for (const std::string& line : table.TableLines) rtf += line;
        // \pard leaves the table's paragraph settings, so the footnote stands below the last row
        // and not in it.
        if (!table.Footnote.empty()) rtf += "\\pard\\par" + table.Footnote;
        rtf += "\\pard\\par\\par\\par";
    }
    document_ = rtf + "}";
}

}  // namespace pellora
