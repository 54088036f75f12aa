/*
 * Reads the look of the two outputs from a request's definition and hands it on in the forms the
 * document writers use. One table of five pieces drives the work: its keys build the attribute
 * names, its columns give the defaults for each output, and its order decides which field a row
 * fills and in which order blocks are listed. The two Read functions fill a FormatSettings, and
 * the Block functions turn one into named values. Colours stay as text throughout; ParseColor
 * converts one to a number separately, so a malformed colour raises no error while the settings
 * are being read.
 */
#include "server/query/FormatSettings.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "server/query/QueryErrors.h"
#include "server/settings/Definitions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace pellora {
namespace {

constexpr const char* kFormatElement = "//format";
constexpr const char* kBlack = "\\red0\\green0\\blue0";
constexpr const char* kWhite = "\\red255\\green255\\blue255";
constexpr const char* kLightGrey = "\\red200\\green200\\blue200";

// Selects the column of defaults and the spelling of the font key in ReadPiece.
enum class Output { Doc, Xls };

// Defaults of one piece that differ between the pieces and the outputs.
struct PieceDefaults {
    // Serves both as the prefix of the attribute names and as the name of the document block, so
    // changing it affects what is read and what is written.
    const char* key;  // "title", "comments", "gridheader", "griddetail", "footnote"
    double docSize;
    double xlsSize;
    bool bold;
    const char* docBackground;
    const char* xlsBackground;
};

// The row order must match the field lists in ReadPieces and PiecesOf, which are paired with it by
// index alone. Swapping two rows here would give one piece another's attributes and defaults
// without any error.
constexpr std::array<PieceDefaults, 5> kPieces = {{
    {"title", 14, 12, true, kWhite, kWhite},
    {"comments", 10, 10, false, kWhite, kWhite},
    {"gridheader", 8, 8, true, kLightGrey, kWhite},
    {"griddetail", 8, 8, false, kWhite, kWhite},
    {"footnote", 7, 7, false, kWhite, kWhite},
}};

std::string Text(const pugi::xml_node& definition, const std::string& key, const char* fallback) {
    return GetAttribute(definition, kFormatElement, key, fallback);
}

// Attribute names are the piece's key plus a suffix, such as gridheadercolor or gridheaderbold.
// With no attributes set, a title is Arial at 14 points for the word processor and at 12 for the
// spreadsheet, bold in both.
PieceFormat ReadPiece(const pugi::xml_node& definition, const PieceDefaults& defaults, Output output) {
    const std::string key = defaults.key;
    const bool doc = output == Output::Doc;
    PieceFormat piece;
    piece.Color = Text(definition, key + "color", kBlack);
    piece.BackgroundColor =
        Text(definition, key + "backgroundcolor", doc ? defaults.docBackground : defaults.xlsBackground);
    // The two outputs name their font keys differently.
    piece.Font = Text(definition, key + (doc ? "font" : "fontname"), "Arial");
    piece.FontSize =
        GetAttributeDouble(definition, kFormatElement, key + "fontsize", doc ? defaults.docSize : defaults.xlsSize);
    piece.Bold = GetAttributeBoolean(definition, kFormatElement, key + "bold", defaults.bold);
    piece.Italic = GetAttributeBoolean(definition, kFormatElement, key + "italic", false);
    return piece;
}

FormatSettings ReadPieces(const pugi::xml_node& definition, Output output) {
    FormatSettings settings;
    // Each pointer aims at a field of the local settings, so that the loop can fill the fields in
    // table order.
    PieceFormat* targets[] = {&settings.Title, &settings.Comments, &settings.GridHeader, &settings.GridDetail,
                              &settings.Footnote};
    for (std::size_t i = 0; i < kPieces.size(); ++i) *targets[i] = ReadPiece(definition, kPieces[i], output);
    return settings;
}

// The pointers refer into the caller's settings and are valid only while that object lives.
std::array<const PieceFormat*, 5> PiecesOf(const FormatSettings& settings) {
    return {&settings.Title, &settings.Comments, &settings.GridHeader, &settings.GridDetail, &settings.Footnote};
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// The piece without its colour name, read as a whole number from 0 to 255.
std::uint32_t Component(std::string_view piece, std::string_view name) {
    // The name is removed wherever it occurs and in either case, and what remains must be the
    // number: "Red200" leaves "200". Spaces around the number are then dropped, but not those
    // inside it.
    std::string digits;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.size() - i >= name.size() && EqualsIgnoreCase(piece.substr(i, name.size()), name)) {
            i += name.size();
            continue;
        }
        digits += piece[i++];
    }
    while (!digits.empty() && digits.back() == ' ') digits.pop_back();
    digits.erase(0, digits.find_first_not_of(' ') == std::string::npos ? digits.size() : digits.find_first_not_of(' '));
    int value = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A name without a number leaves no digits and fails, as do 256, -1 and 1.5, where parsing
    // stops at the point. The error quotes the piece as it was given.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 || value > 255)
        throw PelloraError(kErrorBadColor, ServerSource("Utilities", "ParseColor"),
                           "The colour component " + std::string(piece) + " is not a whole number from 0 to 255.");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

FormatSettings ReadDocFormatSettings(const pugi::xml_node& definition) {
    FormatSettings settings = ReadPieces(definition, Output::Doc);
    // Margins and paper size are in inches, and the defaults describe a portrait Letter page.
    settings.MarginTop = GetAttributeDouble(definition, kFormatElement, "margintop", 1);
    settings.MarginBottom = GetAttributeDouble(definition, kFormatElement, "marginbottom", 1);
    settings.MarginLeft = GetAttributeDouble(definition, kFormatElement, "marginleft", 1);
    // The definition format spells the right margin "margintight".
    settings.MarginRight = GetAttributeDouble(definition, kFormatElement, "margintight", 1);
    settings.PaperWidth = GetAttributeDouble(definition, kFormatElement, "paperwidth", 8.5);
    settings.PaperHeight = GetAttributeDouble(definition, kFormatElement, "paperheight", 11);
    // Anything other than "landscape", in whatever case, counts as portrait; an unknown word
    // raises no error.
    settings.IsLandscape = EqualsIgnoreCase(Text(definition, "orientation", "Portrait"), "landscape");
    return settings;
}

// The page fields keep the struct's defaults, as only the word-processor reader looks up margins,
// paper and orientation.
FormatSettings ReadXlsFormatSettings(const pugi::xml_node& definition) {
    FormatSettings settings = ReadPieces(definition, Output::Xls);
    settings.RightToLeft = GetAttributeBoolean(definition, kFormatElement, "righttoleft", false);
    return settings;
}

// Yields ten pairs, each piece's text colour directly followed by its background under the same
// key with "back" added.
std::vector<std::pair<std::string, std::string>> DocColorBlocks(const FormatSettings& settings) {
    std::vector<std::pair<std::string, std::string>> blocks;
    const auto pieces = PiecesOf(settings);
    for (std::size_t i = 0; i < kPieces.size(); ++i) {
        blocks.emplace_back(kPieces[i].key, pieces[i]->Color);
        blocks.emplace_back(std::string(kPieces[i].key) + "back", pieces[i]->BackgroundColor);
    }
    return blocks;
}

std::vector<std::pair<std::string, std::string>> DocFontBlocks(const FormatSettings& settings) {
    std::vector<std::pair<std::string, std::string>> blocks;
    const auto pieces = PiecesOf(settings);
    for (std::size_t i = 0; i < kPieces.size(); ++i) blocks.emplace_back(kPieces[i].key, pieces[i]->Font);
    return blocks;
}

// Sizes stay numbers here, unlike the colours and fonts, which are passed on as text.
std::vector<std::pair<std::string, double>> DocFontSizeBlocks(const FormatSettings& settings) {
    std::vector<std::pair<std::string, double>> blocks;
    const auto pieces = PiecesOf(settings);
    for (std::size_t i = 0; i < kPieces.size(); ++i) blocks.emplace_back(kPieces[i].key, pieces[i]->FontSize);
    return blocks;
}

// Splits the text at its backslashes and adds up the components, with red in the lowest byte:
// \red200\green200\blue200 gives 200 + 51200 + 13107200 = 13158600. A piece that names no colour,
// such as the empty one before the first backslash, is skipped, so empty text gives 0, which is
// black. If a colour is named twice, the last one counts.
std::uint32_t ParseColor(std::string_view color) {
    std::uint32_t red = 0, green = 0, blue = 0;
    std::size_t start = 0;
    // The bound includes size() itself, where substr still yields an empty piece, so a trailing
    // backslash does no harm. After the last piece, start becomes size() + 1 and ends the loop.
    while (start <= color.size()) {
        const std::size_t end = std::min(color.find('\\', start), color.size());
        const std::string_view piece = color.substr(start, end - start);
        if (ContainsIgnoreCase(piece, "red"))
            red = Component(piece, "red");
        else if (ContainsIgnoreCase(piece, "green"))
            green = Component(piece, "green");
        else if (ContainsIgnoreCase(piece, "blue"))
            blue = Component(piece, "blue");
        start = end + 1;
    }
    return red + 256 * green + 65536 * blue;
}

}  // namespace pellora
