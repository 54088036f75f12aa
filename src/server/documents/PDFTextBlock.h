// One BT ... ET text object of a PDF page: one style, size and leading,
// placed at a fixed point, holding any number of show-text lines. It keeps
// its lines as UTF-8 and writes them when the page is finished: as
// Windows-1252 literal strings in Courier, or as codes of the document's
// embedded fonts. Wrapping counts grid columns (UnicodeTraits.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class PDFStream;

// Paragraph types: the style a block takes from the definition.
enum PDFParagraphType : std::int32_t {
    kParagraphTitle = 0,
    kParagraphGridHeader = 1,
    kParagraphGrid = 2,
    kParagraphComments = 3,
    kParagraphFootnote = 4,
    kParagraphFooter = 5,
    kParagraphHeader = 6,
};

class PDFTextBlock {
public:
    // Places the block and takes the style of `pType`; a type outside 0-6
    // leaves the style empty.
    void Init(std::int32_t pType, std::int32_t xc, std::int32_t yc, PDFStream& stream);

    // Lines of at most LineWidth / (0.6 * FontSize) columns, broken after a
    // blank or dash when `wholeWords`; LineWidth 0 keeps the text whole. A
    // character wider than a whole line still gets a line of its own.
    std::vector<std::string> SplitTextToLines(std::string_view sText, std::int32_t lineWidth,
                                              bool wholeWords) const;

    // The text as the inside of a PDF literal string.
    static std::string EscapeText(std::string_view text);

    // Adds one show-text line per text; widens the page when it sizes to content.
    void AppendLine(const std::vector<std::string>& arLines);

    // The show-text operators of the lines, and the whole text object, in
    // the document's form of text.
    std::string Lines() const;
    std::string Content() const;
    const std::vector<std::string>& ShownLines() const { return shownLines_; }

    const std::string& Font() const { return font_; }
    std::int16_t FontSize() const { return fontSize_; }
    std::int16_t Lead() const { return lead_; }
    std::int16_t BottomMargin() const { return bottomMargin_; }
    std::int32_t X() const { return x_; }
    std::int32_t Y() const { return y_; }
    std::int32_t ParagraphType() const { return paragraphType_; }
    bool IsBold() const { return bold_; }

private:
    std::string font_;
    std::int16_t fontSize_ = 0;
    std::int16_t lead_ = 0;
    std::int16_t bottomMargin_ = 0;
    PDFStream* parentStream_ = nullptr;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::int32_t paragraphType_ = 0;
    bool bold_ = false;
    std::vector<std::string> shownLines_;
};

}  // namespace pellora
