// The look of the word-processor ("doc") and spreadsheet ("xls") outputs:
// colours, fonts, sizes, emphasis, margins and paper, read from the format
// element of the request's DOC or XLS definition with each output's defaults.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

// One printed piece: title, comments, column header, data or footnote.
struct PieceFormat {
    std::string Color;            // colour-table notation, e.g. "\red0\green0\blue0"
    std::string BackgroundColor;
    std::string Font;
    double FontSize = 0;
    bool Bold = false;
    bool Italic = false;
};

struct FormatSettings {
    PieceFormat Title;
    PieceFormat Comments;
    PieceFormat GridHeader;
    PieceFormat GridDetail;
    PieceFormat Footnote;
    // Word-processor page, in inches.
    double MarginTop = 1;
    double MarginBottom = 1;
    double MarginLeft = 1;
    double MarginRight = 1;
    double PaperWidth = 8.5;
    double PaperHeight = 11;
    bool IsLandscape = false;
    // Spreadsheet only.
    bool RightToLeft = false;
};

// Read through the definition attribute getters, so a number or Boolean that is
// not numeric raises their errors.
FormatSettings ReadDocFormatSettings(const pugi::xml_node& definition);
FormatSettings ReadXlsFormatSettings(const pugi::xml_node& definition);

// The word-processor document's blocks in the order they are set: colours
// "title", "titleback", "comments", ... "footnoteback"; then the fonts and the
// font sizes of "title", "comments", "gridheader", "griddetail", "footnote".
std::vector<std::pair<std::string, std::string>> DocColorBlocks(const FormatSettings& settings);
std::vector<std::pair<std::string, std::string>> DocFontBlocks(const FormatSettings& settings);
std::vector<std::pair<std::string, double>> DocFontSizeBlocks(const FormatSettings& settings);

// red + 256 * green + 65536 * blue from colour-table notation; a missing
// component is 0. A component that is not a whole number from 0 to 255 raises 50084.
std::uint32_t ParseColor(std::string_view color);

}  // namespace pellora
