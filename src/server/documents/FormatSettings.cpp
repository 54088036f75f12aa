/*
 * Reads the styling of the word-processor and spreadsheet outputs from attributes of a
 * definition's format element, with a default for each one. Both public readers start with
 * ReadLooks, which fills the five text blocks from one table of prefixes and defaults, and then
 * add the settings that only their own output has.
 */
#include "server/documents/FormatSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/Error.h"
#include "server/settings/Definitions.h"

namespace pellora {
namespace {

constexpr const char* kFormat = "//format";
// Colours are kept as RTF colour text for both outputs, so a default has the same form as a
// configured value.
constexpr const char* kBlack = "\\red0\\green0\\blue0";
constexpr const char* kWhite = "\\red255\\green255\\blue255";
constexpr const char* kLightGrey = "\\red200\\green200\\blue200";

// Only the font size has separate defaults for the two outputs; boldness is shared.
struct BlockDefaults {
    const char* Prefix;
    double DocFontSize;
    double XlsFontSize;
    bool Bold;
};

// The order must follow FormatBlock: ReadLooks stores row i in Blocks[i], and Look() finds it
// again by the enum's value.
constexpr std::array<BlockDefaults, kFormatBlockCount> kBlocks{{
    {"title", 14, 12, true},
    {"comments", 10, 10, false},
    {"gridheader", 8, 8, true},
    {"griddetail", 8, 8, false},
    {"footnote", 7, 7, false},
}};

enum class Output { Doc, Xls };

// Attribute names are the block's prefix plus a suffix, so the title's size is read from
// "titlefontsize".
BlockLook ReadLook(const pugi::xml_node& definition, const BlockDefaults& block, Output output) {
    const std::string prefix = block.Prefix;
    // Only the grid header of a document defaults to grey; in a spreadsheet it is white like the
    // other blocks.
    const bool greyHeader = output == Output::Doc && prefix == "gridheader";
    BlockLook look;
    look.Color = GetAttribute(definition, kFormat, prefix + "color", kBlack);
    look.BackgroundColor = GetAttribute(definition, kFormat, prefix + "backgroundcolor",
                                        greyHeader ? kLightGrey : kWhite);
    // The two kinds of definition spell this key differently: "titlefont" for a document,
    // "titlefontname" for a spreadsheet.
    look.FontName = GetAttribute(definition, kFormat,
                                 prefix + (output == Output::Doc ? "font" : "fontname"), "Arial");
    look.FontSize =
        GetAttributeDouble(definition, kFormat, prefix + "fontsize",
                           output == Output::Doc ? block.DocFontSize : block.XlsFontSize);
    look.Bold = GetAttributeBoolean(definition, kFormat, prefix + "bold", block.Bold);
    look.Italic = GetAttributeBoolean(definition, kFormat, prefix + "italic", false);
    return look;
}

DocumentFormatSettings ReadLooks(const pugi::xml_node& definition, Output output) {
    DocumentFormatSettings settings;
    for (std::size_t i = 0; i < kFormatBlockCount; ++i)
        settings.Blocks[i] = ReadLook(definition, kBlocks[i], output);
    return settings;
}

}  // namespace

DocumentFormatSettings ReadDocFormat(const pugi::xml_node& definition) {
    DocumentFormatSettings settings = ReadLooks(definition, Output::Doc);
    settings.MarginTop = GetAttributeDouble(definition, kFormat, "margintop", 1);
    settings.MarginBottom = GetAttributeDouble(definition, kFormat, "marginbottom", 1);
    settings.MarginLeft = GetAttributeDouble(definition, kFormat, "marginleft", 1);
    // The right margin's key is spelled margintight in every DOC definition.
    settings.MarginRight = GetAttributeDouble(definition, kFormat, "margintight", 1);
    settings.PaperWidth = GetAttributeDouble(definition, kFormat, "paperwidth", 8.5);
    settings.PaperHeight = GetAttributeDouble(definition, kFormat, "paperheight", 11);
    // Kept as written; no check of the value is made here.
    settings.Orientation = GetAttribute(definition, kFormat, "orientation", "Portrait");
    return settings;
}

// Margins, paper and orientation are not read and keep the initial values of
// DocumentFormatSettings.
DocumentFormatSettings ReadXlsFormat(const pugi::xml_node& definition) {
    DocumentFormatSettings settings = ReadLooks(definition, Output::Xls);
    settings.RightToLeft = GetAttributeBoolean(definition, kFormat, "righttoleft", false);
    settings.NumericCells = GetAttributeBoolean(definition, kFormat, "numericcells", false);
    return settings;
}

}  // namespace pellora
