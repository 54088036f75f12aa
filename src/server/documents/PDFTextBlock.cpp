/*
 * Builds one text object of a PDF page. Init fixes the position and copies the style of the
 * paragraph type out of the document's definition; it must run before AppendLine, which reaches
 * the definition through the stream stored there. SplitTextToLines only measures and cuts, so its
 * result can be tested for fit before AppendLine escapes the lines and adds them. Content then
 * wraps the gathered lines in the font, position and leading operators.
 */
#include "server/documents/PDFTextBlock.h"

#include <algorithm>

#include "server/documents/PDFDoc.h"
#include "server/documents/PDFStream.h"

namespace pellora {
namespace {

struct Style {
    bool IsBold;
    std::int16_t FontSize;
    std::int16_t ExtraLead;
    std::int16_t BottomMargin;
};

// ExtraLead is added to the font size to give the line distance: a title of size 14 gets a lead of
// 16. An unknown type returns false and leaves `style` as it was.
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
    // Stepping past the replacement keeps inserted text from being matched again; without it,
    // doubling a backslash would never end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

void PDFTextBlock::Init(std::int32_t pType, std::int32_t xc, std::int32_t yc, PDFStream& stream) {
    x_ = xc;
    y_ = yc;
    parentStream_ = &stream;
    paragraphType_ = pType;
    Style style{};
    if (!StyleOf(pType, stream.ParentDocument().Def(), style)) return;
    font_ = style.IsBold ? "F2" : "F1";
    fontSize_ = style.FontSize;
    lead_ = static_cast<std::int16_t>(style.FontSize + style.ExtraLead);
    bottomMargin_ = style.BottomMargin;
}

std::vector<std::string> PDFTextBlock::SplitTextToLines(std::string_view sText,
                                                        std::int32_t lineWidth,
                                                        bool wholeWords) const {
    // Width 0 yields one line even for empty text, while with any other width empty text yields no
    // lines.
    if (lineWidth == 0) return {std::string(sText)};
    // A definition is checked to leave room for one character; the floor of 1
    // only guards the loop below.
    const auto capacity =
        static_cast<std::size_t>(std::max(1.0, LineCapacity(lineWidth, fontSize_)));
    std::vector<std::string> lines;
    std::string_view rest = sText;
    while (!rest.empty()) {
        std::string_view head = rest;
        if (capacity <= rest.size()) {
            head = rest.substr(0, capacity);
            if (wholeWords) {
                // The blank or dash stays at the end of its line, so the joined lines give back
                // the text. With a capacity of 10, "hello big world" becomes "hello big " and
                // "world"; a word with no break in reach is cut at the capacity.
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
    // Backslashes go first, since the later steps insert backslashes of their own. The CR LF pair
    // must likewise go before the lone CR.
    ReplaceAll(escaped, "\\", "\\\\");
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
    PDFDef& def = parentStream_->ParentDocument().Def();
    for (const std::string& line : arLines) {
        const std::string escaped = EscapeText(line);
        lines_ += "T* (" + escaped + ") Tj\r\n";
        if (!def.SizeToContent) continue;
        // The definition belongs to the whole document, so a wide line widens it for later readers
        // too, and it never shrinks here. At size 10, 100 escaped bytes with margins of 36 need
        // 672.
        const double width = fontSize_ * 0.6 * static_cast<double>(escaped.size()) +
                             def.RightMargin + def.LeftMargin;
        if (width > def.PaperWidth)
            def.PaperWidth = static_cast<std::int32_t>(RoundHalfEven(width));
    }
}

// TL has to come before the lines, because each T* moves down by it. The first line therefore sits
// one lead below y: at 688 for a y of 700 and a lead of 12.
std::string PDFTextBlock::Content() const {
    return "BT\r\n/" + font_ + " " + std::to_string(fontSize_) + " Tf\r\n" + std::to_string(x_) +
           " " + std::to_string(y_) + " Td\r\n" + std::to_string(lead_) + " TL\r\n" + lines_ + "ET";
}

}  // namespace pellora
