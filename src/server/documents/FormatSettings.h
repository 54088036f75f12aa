// The look of the word-processor ("doc") and spreadsheet ("xls") outputs:
// colours, fonts, sizes and emphasis per kind of text, and for documents the
// margins and paper, read from the format element of a DOC or XLS definition.
#pragma once

#include <array>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "server/documents/DocumentErrors.h"

namespace pellora {

// The kinds of text the two outputs style, in the order of their keys.
enum class FormatBlock { Title, Comments, GridHeader, GridDetail, Footnote };
inline constexpr std::size_t kFormatBlockCount = 5;

struct BlockLook {
    std::string Color;            // "\redR\greenG\blueB"
    std::string BackgroundColor;  // likewise
    std::string FontName;
    double FontSize = 0;  // points
    bool Bold = false;
    bool Italic = false;
};

struct DocumentFormatSettings {
    std::array<BlockLook, kFormatBlockCount> Blocks;
    // Documents only, in inches.
    double MarginTop = 1;
    double MarginBottom = 1;
    double MarginLeft = 1;
    double MarginRight = 1;
    double PaperWidth = 8.5;
    double PaperHeight = 11;
    std::string Orientation = "Portrait";
    // Spreadsheets only.
    bool RightToLeft = false;
    // Numbers and dates as the spreadsheet's own types, columns fitted to them.
    bool NumericCells = false;

    const BlockLook& Look(FormatBlock block) const {
        return Blocks[static_cast<std::size_t>(block)];
    }
};

// The keys of a DOC definition (fonts end in "font") with their defaults.
DocumentFormatSettings ReadDocFormat(const pugi::xml_node& definition);

// The keys of an XLS definition (fonts end in "fontname") with their defaults.
DocumentFormatSettings ReadXlsFormat(const pugi::xml_node& definition);

}  // namespace pellora
