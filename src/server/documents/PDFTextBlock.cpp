/*
 * Turns UTF-8 text into one PDF text object. Init has to come first, as it sets the place, the
 * style and the page stream through which the other steps reach the document. Splitting only
 * computes lines and stores nothing; appending stores lines that are already split, and may widen
 * the paper in the definition the whole document shares. The PDF operators are written only when
 * the content is asked for, either through the document's embedded fonts or as Windows-1252
 * strings.
 */
#include "server/documents/PDFTextBlock.h"

#include <algorithm>
#include <optional>

#include "common/Error.h"
#include "common/Utf8Text.h"
#include "server/documents/PDFDoc.h"
#include "server/documents/PDFFonts.h"
#include "server/documents/PDFStream.h"
#include "server/documents/UnicodeTraits.h"
#include "server/documents/Windows1252.h"

namespace pellora {
namespace {

struct Style {
    bool IsBold;
    std::int16_t FontSize;
    // Added to the font size to give the distance between lines: a title of size 14 gets 14 + 2 =
    // 16.
    std::int16_t ExtraLead;
    std::int16_t BottomMargin;
};

// An unknown type returns false and leaves the style as it was, and Init then keeps the block's
// defaults.
bool StyleOf(std::int32_t pType, const PDFDef& def, Style& style) {
    switch (pType) {
        case kParagraphTitle:
            style = {def.TitleIsBold, def.TitleFontSize, 2, def.TitleBottomMargin};
            return true;
        case kParagraphGridHeader:
            style = {def.GridIsHeaderBold, def.GridFontSize, 0, def.GridBottomMargin};
            return true;
        case kParagraphGrid:
            style = {def.GridIsBold, def.GridFontSize, 0, def.GridBottomMargin};
            return true;
        case kParagraphComments:
            style = {def.CommentsIsBold, def.CommentsFontSize, 2, def.CommentsBottomMargin};
            return true;
        case kParagraphFootnote:
            style = {def.FootnoteIsBold, def.FootnoteFontSize, 1, def.FootnoteBottomMargin};
            return true;
        case kParagraphFooter:
            style = {def.FooterIsBold, def.FooterFontSize, 0, 0};
            return true;
        case kParagraphHeader:
            style = {def.HeaderIsBold, def.HeaderFontSize, 0, 0};
            return true;
        default:
            return false;
    }
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. Otherwise doubling a backslash would find its
    // own result again and never end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Bytes of the longest start of valid UTF-8 `text` that fills at most
// `columns` columns, with the zero-width characters that follow it; at least
// one character, so that a wide character on a narrow line still moves on.
struct Prefix {
    std::size_t Bytes = 0;
    std::size_t Columns = 0;
};

Prefix LinePrefix(std::string_view text, std::size_t columns) {
    std::size_t bytes = 0;
    std::size_t used = 0;
    while (bytes < text.size()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(text.substr(bytes));
        // A byte that cannot be read as a character counts as one byte and one column, so the loop
        // still moves on.
        const std::size_t length = character ? character->Length : 1;
        const auto width = character ? static_cast<std::size_t>(CharacterColumns(character->CodePoint)) : 1;
        // With 3 columns, "ab" followed by a two-column character stops after "ab", as 2 + 2 is
        // more than 3. The test on bytes lets the first character through whatever its width.
        if (used + width > columns && bytes > 0) break;
        used += width;
        bytes += length;
    }
    return {bytes, used};
}

}  // namespace

void PDFTextBlock::Init(std::int32_t pType, std::int32_t xc, std::int32_t yc, PDFStream& stream) {
    x_ = xc;
    y_ = yc;
    parentStream_ = &stream;
    paragraphType_ = pType;
    Style style{};
    if (!StyleOf(pType, stream.ParentDocument().Def(), style)) return;
    bold_ = style.IsBold;
    font_ = style.IsBold ? "F2" : "F1";
    fontSize_ = style.FontSize;
    lead_ = static_cast<std::int16_t>(style.FontSize + style.ExtraLead);
    bottomMargin_ = style.BottomMargin;
}

std::vector<std::string> PDFTextBlock::SplitTextToLines(std::string_view sText,
                                                        std::int32_t lineWidth,
                                                        bool wholeWords) const {
    // Here even empty text gives one line, whereas with a line width it gives none.
    if (lineWidth == 0) return {std::string(sText)};
    // A definition is checked to leave room for one character; the floor of 1
    // only guards the loop below.
    const auto capacity =
        static_cast<std::size_t>(std::max(1.0, LineCapacity(lineWidth, fontSize_)));
    std::vector<std::string> lines;
    std::string_view rest = sText;
    while (!rest.empty()) {
        std::string_view head = rest;
        const Prefix prefix = LinePrefix(rest, capacity);
        // Text that exactly fills the line goes through the break search too: with a capacity of
        // 10, "abcd efghi" becomes "abcd " and "efghi".
        if (prefix.Bytes < rest.size() || prefix.Columns >= capacity) {
            head = rest.substr(0, prefix.Bytes);
            if (wholeWords) {
                // The blank or dash stays at the end of its line: "hello world" at capacity 8 is
                // first cut to "hello wo", then to "hello ". Without either, the cut at the
                // capacity stands. At least one byte is kept in both cases, so the outer loop
                // ends.
                const std::size_t breakAt = head.find_last_of(" -");
                if (breakAt != std::string_view::npos) head = head.substr(0, breakAt + 1);
            }
        }
        rest.remove_prefix(head.size());
        lines.emplace_back(head);
    }
    return lines;
}

std::string PDFTextBlock::EscapeText(std::string_view text) {
    std::string escaped(text);
    // Must come first, or the backslashes added by the replacements below would be doubled as
    // well.
    ReplaceAll(escaped, "\\", "\\\\");
    // Taken before the lone carriage return, which would otherwise split the pair.
    ReplaceAll(escaped, "\r\n", "  ");
    ReplaceAll(escaped, "\r", "\\r");
    ReplaceAll(escaped, "\t", "\\t");
    ReplaceAll(escaped, "\b", "\\b");
    ReplaceAll(escaped, "\f", "\\f");
    ReplaceAll(escaped, "(", "\\(");
    ReplaceAll(escaped, ")", "\\)");
    return escaped;
}

void PDFTextBlock::AppendLine(const std::vector<std::string>& arLines) {
    // A reference to the document's own definition, so a new paper width is seen by everything
    // that reads it later.
    PDFDef& def = parentStream_->ParentDocument().Def();
    for (const std::string& line : arLines) {
        shownLines_.push_back(line);
        if (!def.SizeToContent) continue;
        // Measured as escaped, as pages have always been sized.
        const double width = fontSize_ * 0.6 * static_cast<double>(TextColumns(EscapeText(line))) +
                             def.RightMargin + def.LeftMargin;
        // The paper only grows: 100 columns at size 10 with margins of 36 need 600 + 72 = 672,
        // which replaces 612 but not 700.
        if (width > def.PaperWidth)
            def.PaperWidth = static_cast<std::int32_t>(RoundHalfEven(width));
    }
}

std::string PDFTextBlock::Lines() const {
    PDFFontSet* fonts = parentStream_ ? parentStream_->ParentDocument().Fonts() : nullptr;
    std::string lines;
    // Declared outside the loop so that it carries over from one line to the next, and starts
    // empty for each block.
    std::string current;
    // T* moves down one lead before the text is shown, so the first line stands below the block's
    // starting point, not on it.
    for (const std::string& line : shownLines_) {
        if (fonts)
            lines += "T*" + fonts->ShowLine(line, bold_, fontSize_, current) + "\r\n";
        else
            lines += "T* (" + EscapeText(ToWindows1252(line, ServerSource("PDFTextBlock", "Lines"))) +
                     ") Tj\r\n";
    }
    return lines;
}

std::string PDFTextBlock::Content() const {
    // With embedded fonts each run names its font as it starts.
    const bool embedded = parentStream_ && parentStream_->ParentDocument().Fonts();
    const std::string font =
        embedded ? "" : "/" + font_ + " " + std::to_string(fontSize_) + " Tf\r\n";
    // The starting point and the lead have to be set before the lines, because each T* depends on
    // both.
    return "BT\r\n" + font + std::to_string(x_) + " " + std::to_string(y_) + " Td\r\n" +
           std::to_string(lead_) + " TL\r\n" + Lines() + "ET";
}

}  // namespace pellora
