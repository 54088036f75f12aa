#include "server/documents/FormatSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/Error.h"
#include "server/settings/Definitions.h"

namespace pellora {
namespace {

constexpr const char* kFormat = "//format";
constexpr const char* kBlack = "\\red0\\green0\\blue0";
constexpr const char* kWhite = "\\red255\\green255\\blue255";
constexpr const char* kLightGrey = "\\red200\\green200\\blue200";

struct BlockDefaults {
    const char* Prefix;
    double DocFontSize;
    double XlsFontSize;
    bool Bold;
};

constexpr std::array<BlockDefaults, kFormatBlockCount> kBlocks{{
    {"title", 14, 12, true},
    {"comments", 10, 10, false},
    {"gridheader", 8, 8, true},
    {"griddetail", 8, 8, false},
    {"footnote", 7, 7, false},
}};

enum class Output { Doc, Xls };

BlockLook ReadLook(const pugi::xml_node& definition, const BlockDefaults& block, Output output) {
    const std::string prefix = block.Prefix;
    const bool greyHeader = output == Output::Doc && prefix == "gridheader";
    BlockLook look;
    look.Color = GetAttribute(definition, kFormat, prefix + "color", kBlack);
    look.BackgroundColor = GetAttribute(definition, kFormat, prefix + "backgroundcolor",
                                        greyHeader ? kLightGrey : kWhite);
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

bool ContainsNoCase(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// The piece without its word (any case), as a whole number from 0 to 255.
std::uint32_t ReadComponent(std::string_view piece, std::string_view word,
                            std::string_view colorText) {
    std::string digits;
    for (char c : piece) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at; (at = digits.find(word)) != std::string::npos;)
        digits.erase(at, word.size());
    digits.erase(0, digits.find_first_not_of(' '));
    digits.erase(digits.find_last_not_of(' ') + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > 255)
        throw PelloraError(kErrorInvalidColor, ServerSource("Utilities", "ParseColor"),
                           "The colour " + std::string(colorText) +
                               " is invalid. Colours are written as \\redR\\greenG\\blueB with "
                               "components from 0 to 255.");
    return value;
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
    settings.Orientation = GetAttribute(definition, kFormat, "orientation", "Portrait");
    return settings;
}

DocumentFormatSettings ReadXlsFormat(const pugi::xml_node& definition) {
    DocumentFormatSettings settings = ReadLooks(definition, Output::Xls);
    settings.RightToLeft = GetAttributeBoolean(definition, kFormat, "righttoleft", false);
    return settings;
}

std::uint32_t ParseFormatColor(std::string_view colorText) {
    std::uint32_t red = 0, green = 0, blue = 0;
    std::size_t start = 0;
    while (start <= colorText.size()) {
        const std::size_t end = std::min(colorText.find('\\', start), colorText.size());
        const std::string_view piece = colorText.substr(start, end - start);
        if (ContainsNoCase(piece, "red"))
            red = ReadComponent(piece, "red", colorText);
        else if (ContainsNoCase(piece, "green"))
            green = ReadComponent(piece, "green", colorText);
        else if (ContainsNoCase(piece, "blue"))
            blue = ReadComponent(piece, "blue", colorText);
        start = end + 1;
    }
    return red + 256 * green + 65536 * blue;
}

}  // namespace pellora
