// The layout record of a PDF document, read from a PDF definition: paper,
// margins, the style of each kind of paragraph, and the items shown in the page
// header and footer. Everything is in whole points (1/72 inch).
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "server/documents/DocumentErrors.h"
#include "server/documents/Rounding.h"

namespace pellora {

inline constexpr const char* kNoRoomForText =
    "The paper size, margins and font sizes of the doc element leave no room for a line of text";

struct PDFDef {
    std::int16_t TopMargin = 72;
    std::int16_t BottomMargin = 72;
    std::int16_t LeftMargin = 72;
    std::int16_t RightMargin = 72;
    std::int32_t PaperWidth = 0;
    std::int32_t PaperLength = 0;
    bool SizeToContent = false;
    bool Compress = false;
    std::int32_t LineWidth = 0;
    bool TitleIsBold = true;
    std::int16_t TitleFontSize = 18;
    std::int16_t TitleBottomMargin = 10;
    bool CommentsIsBold = false;
    std::int16_t CommentsFontSize = 12;
    std::int16_t CommentsBottomMargin = 10;
    bool GridIsBold = false;
    bool GridIsHeaderBold = true;
    std::int16_t GridFontSize = 8;
    std::int16_t GridBottomMargin = 0;
    bool GridRepeatHeader = true;
    bool FootnoteIsBold = false;
    std::int16_t FootnoteFontSize = 6;
    std::int16_t FootnoteBottomMargin = 0;
    // Display: "datetime", "customtext", "pagenumbers" or empty; Data: the
    // item's format or text.
    std::string HeaderLeftDisplay, HeaderLeftData;
    std::string HeaderCenterDisplay, HeaderCenterData;
    std::string HeaderRightDisplay, HeaderRightData;
    std::string FooterLeftDisplay, FooterLeftData;
    std::string FooterCenterDisplay, FooterCenterData;
    std::string FooterRightDisplay, FooterRightData;
    bool FooterIsBold = false;
    std::int16_t FooterFontSize = 8;
    bool HeaderIsBold = false;
    std::int16_t HeaderFontSize = 8;
    // The doc element's own font: a font file for regular and one for bold
    // text (bold falls back to the regular file), and the family to take from
    // a collection, or alone, the installed family to look up. Naming one
    // embeds it for all text, with no fallback.
    std::string FontFile;
    std::string BoldFontFile;
    std::string FontFamily;
    bool NamesFont() const { return !FontFile.empty() || !BoldFontFile.empty() || !FontFamily.empty(); }
};

struct HeaderFooterItem {
    std::string Display;
    std::string Data;
};

// Reads the whole definition: paper size and orientation, margins, styles,
// header and footer items; then the line width.
PDFDef ReadPDFDefinition(const pugi::xml_node& definition);

// The item of `section` ("header" or "footer") shown at `position` ("left",
// "center" or "right"); empty when none names it.
HeaderFooterItem LoadHeaderFooterSlot(const pugi::xml_node& definition, const std::string& section,
                                      const std::string& position);

// Characters of `fontSize` Courier that fit in `lineWidth` points.
double LineCapacity(std::int32_t lineWidth, std::int16_t fontSize);

}  // namespace pellora
