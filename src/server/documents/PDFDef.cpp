/*
 * Turns a PDF definition into a PDFDef, the layout record in whole points that the document writer
 * works from. ReadPDFDefinition fills it group by group, derives the line width from paper and
 * margins, and finally refuses a layout that cannot hold a line of text. Numbers are rounded and
 * range-checked on the way in, so a bad definition fails while it is loaded and not in the middle
 * of a document.
 */
#include "server/documents/PDFDef.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "common/Numeric.h"
#include "common/TextTools.h"
#include "server/settings/Definitions.h"

namespace pellora {
namespace {

constexpr const char* kDoc = "//doc";

// Sizes are upright and in inches; LoadPaper converts them to points and turns the sheet for
// landscape.
struct PaperSize {
    std::string_view Name;
    double WidthInches;
    double LengthInches;
};

constexpr std::array<PaperSize, 8> kPaperSizes{{
    {"Letter", 8.5, 11},
    {"Legal", 8.5, 14},
    {"Executive", 7.25, 10.5},
    {"A4", 8.27, 11.69},
    {"A5", 5.83, 8.27},
    {"B5", 7.17, 10.12},
    {"Folio", 8.5, 13},
    {"A6", 4.13, 5.83},
}};

// Names the attribute but not its element, so a bad fontsize reads the same for the title as for
// the grid.
PelloraError InvalidNumber(const std::string& attribute) {
    return PelloraError(kErrorInvalidNumber, "Pellora.EXE, PDFDoc LoadPDFDefinition",
                        "Attribute " + attribute + " has an invalid value");
}

template <typename Integer>
Integer ToWholePoints(double value, const std::string& attribute) {
    const double rounded = RoundHalfEven(value);
    // Written as a negated "inside the range" so that NaN, which fails both comparisons, is
    // refused too. The test has to come before the cast, because converting an out-of-range double
    // to an integer is undefined.
    if (!(rounded >= std::numeric_limits<Integer>::min() &&
          rounded <= std::numeric_limits<Integer>::max()))
        throw InvalidNumber(attribute);
    return static_cast<Integer>(rounded);
}

// Negative values within the 16-bit range are accepted; ReadFontSize adds the stricter rule for
// sizes.
std::int16_t ReadPoints(const pugi::xml_node& definition, const std::string& element,
                        const std::string& attribute, std::int16_t defaultValue) {
    return ToWholePoints<std::int16_t>(
        GetAttributeDouble(definition, element, attribute, defaultValue), attribute);
}

// A font size of 0 or less would make every capacity computation meaningless.
std::int16_t ReadFontSize(const pugi::xml_node& definition, const std::string& element,
                          std::int16_t defaultValue) {
    // The sign is tested after rounding, so a size of 0.4 becomes 0 and is refused as well.
    const std::int16_t size = ReadPoints(definition, element, "fontsize", defaultValue);
    if (size <= 0) throw InvalidNumber("fontsize");
    return size;
}

bool ReadFlag(const pugi::xml_node& definition, const std::string& element,
              const std::string& attribute, bool defaultValue) {
    return GetAttributeBoolean(definition, element, attribute, defaultValue);
}

// The name must match a table entry exactly, including case. It is needed even when paperwidth and
// paperlength are both given, because this lookup runs before they are read.
const PaperSize& LoadPaperSize(const pugi::xml_node& definition) {
    const std::string name = GetAttribute(definition, kDoc, "papersize", "");
    for (const PaperSize& size : kPaperSizes)
        if (size.Name == name) return size;
    throw PelloraError(kErrorPaperSize, "Pellora.EXE, PDFDoc LoadPaperSize",
                       "The papersize attribute of the doc element is invalid or missing. Possible "
                       "values are: Letter, Legal, Executive, A4, A5, A6, and Folio.");
}

void LoadPaper(const pugi::xml_node& definition, PDFDef& def) {
    const PaperSize& size = LoadPaperSize(definition);
    // The attributes are in points while the table is in inches, hence the 72. Either one can
    // override its half of the named size alone.
    const double width = GetAttributeDouble(definition, kDoc, "paperwidth", size.WidthInches * 72);
    const double length =
        GetAttributeDouble(definition, kDoc, "paperlength", size.LengthInches * 72);
    const std::string orientation = GetAttribute(definition, kDoc, "orientation", "Portrait");
    const auto wholeWidth = ToWholePoints<std::int32_t>(width, "paperwidth");
    const auto wholeLength = ToWholePoints<std::int32_t>(length, "paperlength");
    if (wholeWidth <= 0) throw InvalidNumber("paperwidth");
    if (wholeLength <= 0) throw InvalidNumber("paperlength");
    // Landscape swaps the two sides, including sides given explicitly: paperwidth 300 with
    // paperlength 500 makes a page 500 wide and 300 long.
    if (orientation == "Portrait") {
        def.PaperWidth = wholeWidth;
        def.PaperLength = wholeLength;
    } else if (orientation == "Landscape") {
        def.PaperWidth = wholeLength;
        def.PaperLength = wholeWidth;
    } else {
        throw PelloraError(kErrorOrientation, "Pellora.EXE, PDFDoc LoadPDFDefinition",
                           "The orientation attribute of the doc element is invalid");
    }
}

// The list is read by position as top, bottom, left, right. A shorter list leaves the remaining
// margins at their 72 points, so "36,36" changes only top and bottom; items after the fourth are
// ignored.
void LoadMargins(const pugi::xml_node& definition, PDFDef& def) {
    const std::string text = GetAttribute(definition, kDoc, "margins", "");
    if (text.empty()) return;
    const std::vector<std::string> items = SplitText(text, ',');
    // This order defines the meaning of the attribute, so rearranging it would change existing
    // definitions.
    std::int16_t* margins[] = {&def.TopMargin, &def.BottomMargin, &def.LeftMargin,
                               &def.RightMargin};
    for (std::size_t i = 0; i < std::size(margins) && i < items.size(); ++i) {
        const std::optional<double> number = ParseNumber(items[i]);
        // The 0 only stands in for a failed parse, which the next test rejects through number
        // itself.
        const double rounded = number ? RoundHalfEven(*number) : 0;
        if (!number || rounded < std::numeric_limits<std::int16_t>::min() ||
            rounded > std::numeric_limits<std::int16_t>::max())
            throw PelloraError(kErrorMargin, "Pellora.EXE, PDFDoc LoadMargin",
                               "The margin attribute of the doc element is invalid");
        *margins[i] = static_cast<std::int16_t>(rounded);
    }
}

// Each field is assigned whether or not its attribute exists, so the defaults given here win over
// the initial values in PDFDef.
void LoadStyles(const pugi::xml_node& definition, PDFDef& def) {
    def.TitleIsBold = ReadFlag(definition, "//doc/title", "isbold", true);
    def.TitleFontSize = ReadFontSize(definition, "//doc/title", 18);
    def.TitleBottomMargin = ReadPoints(definition, "//doc/title", "bottommargin", 10);
    def.CommentsIsBold = ReadFlag(definition, "//doc/comments", "isbold", false);
    def.CommentsFontSize = ReadFontSize(definition, "//doc/comments", 12);
    def.CommentsBottomMargin = ReadPoints(definition, "//doc/comments", "bottommargin", 10);
    def.GridIsBold = ReadFlag(definition, "//doc/grid", "isbold", false);
    def.GridIsHeaderBold = ReadFlag(definition, "//doc/grid", "isheaderbold", true);
    def.GridFontSize = ReadFontSize(definition, "//doc/grid", 8);
    def.GridBottomMargin = ReadPoints(definition, "//doc/grid", "bottommargin", 0);
    def.GridRepeatHeader = ReadFlag(definition, "//doc/grid", "repeatheader", true);
    def.FootnoteIsBold = ReadFlag(definition, "//doc/footnote", "isbold", false);
    def.FootnoteFontSize = ReadFontSize(definition, "//doc/footnote", 6);
    def.FootnoteBottomMargin = ReadPoints(definition, "//doc/footnote", "bottommargin", 0);
    def.HeaderIsBold = ReadFlag(definition, "//doc/header", "isbold", false);
    def.HeaderFontSize = ReadFontSize(definition, "//doc/header", 8);
    def.FooterIsBold = ReadFlag(definition, "//doc/footer", "isbold", false);
    def.FooterFontSize = ReadFontSize(definition, "//doc/footer", 8);
}

void LoadHeaderFooter(const pugi::xml_node& definition, PDFDef& def) {
    struct Slot {
        const char* Section;
        const char* Position;
        std::string* Display;
        std::string* Data;
    };
    // The slots point into def, so the loop below writes straight to the matching pair of fields.
    const Slot slots[] = {
        {"header", "left", &def.HeaderLeftDisplay, &def.HeaderLeftData},
        {"header", "center", &def.HeaderCenterDisplay, &def.HeaderCenterData},
        {"header", "right", &def.HeaderRightDisplay, &def.HeaderRightData},
        {"footer", "left", &def.FooterLeftDisplay, &def.FooterLeftData},
        {"footer", "center", &def.FooterCenterDisplay, &def.FooterCenterData},
        {"footer", "right", &def.FooterRightDisplay, &def.FooterRightData},
    };
    for (const Slot& slot : slots) {
        HeaderFooterItem item = LoadHeaderFooterSlot(definition, slot.Section, slot.Position);
        *slot.Display = std::move(item.Display);
        *slot.Data = std::move(item.Data);
    }
}

void LoadFont(const pugi::xml_node& definition, PDFDef& def) {
    def.FontFile = GetAttribute(definition, kDoc, "fontfile", "");
    def.BoldFontFile = GetAttribute(definition, kDoc, "boldfontfile", "");
    def.FontFamily = GetAttribute(definition, kDoc, "fontfamily", "");
    // Regular text would have no file to use if only the bold one were named. A family alone is
    // allowed and is looked up among the installed fonts.
    if (!def.BoldFontFile.empty() && def.FontFile.empty())
        throw PelloraError(kErrorFontFile, "Pellora.EXE, PDFDoc LoadPDFDefinition",
                           "The boldfontfile attribute of the doc element needs a fontfile attribute");
}

// Wrapping needs room for at least one character of every body style, and
// a page must hold at least one line of each; anything less would loop or
// silently drop text.
void CheckRoomForText(const PDFDef& def) {
    // Header and footer sizes are left out, as only body text is wrapped and carried over pages.
    const std::int16_t bodySizes[] = {def.TitleFontSize, def.CommentsFontSize, def.GridFontSize,
                                      def.FootnoteFontSize};
    // Letter paper with the default margins leaves 792 - 72 - 72 = 648 points.
    const int height = def.PaperLength - def.TopMargin - def.BottomMargin;
    for (std::int16_t size : bodySizes) {
        // LineWidth is 0 when the page is sized to its content, so the column test would always
        // fail there and is skipped; the height test still applies.
        const bool noColumn = !def.SizeToContent && LineCapacity(def.LineWidth, size) < 1;
        if (noColumn || height < size)
            throw PelloraError(kErrorNoRoomForText, "Pellora.EXE, PDFDoc LoadPDFDefinition",
                               kNoRoomForText);
    }
}

}  // namespace

double LineCapacity(std::int32_t lineWidth, std::int16_t fontSize) {
    return std::floor(lineWidth / (fontSize * 0.6));
}

HeaderFooterItem LoadHeaderFooterSlot(const pugi::xml_node& definition, const std::string& section,
                                      const std::string& position) {
    struct Kind {
        const char* Name;
        const char* DataAttribute;
        const char* DataDefault;
    };
    // The order is a priority: when a date and a page number both ask for the same position, the
    // date is returned and the page number is not shown there.
    static constexpr Kind kinds[] = {
        {"datetime", "format", "MM/DD/YYYY hh:mm"},
        {"customtext", "text", ""},
        {"pagenumbers", "format", " - Page %PAGE% out of %TOTAL% - "},
    };
    for (const Kind& kind : kinds) {
        // Builds a path such as "//doc/header/datetime". An element names its position in its
        // display attribute, and the kind's name becomes the Display value that the document
        // writer later compares.
        const std::string element = "//doc/" + section + "/" + kind.Name;
        if (GetAttribute(definition, element, "display", "") == position)
            return {kind.Name,
                    GetAttribute(definition, element, kind.DataAttribute, kind.DataDefault)};
    }
    return {};
}

// The groups can be read in almost any order, but the line width needs the paper, margins and
// sizetocontent, and the room check needs the line width and the font sizes.
PDFDef ReadPDFDefinition(const pugi::xml_node& definition) {
    PDFDef def;
    LoadPaper(definition, def);
    def.SizeToContent = ReadFlag(definition, kDoc, "sizetocontent", false);
    def.Compress = ReadFlag(definition, kDoc, "compress", false);
    LoadFont(definition, def);
    LoadMargins(definition, def);
    LoadStyles(definition, def);
    LoadHeaderFooter(definition, def);
    // Letter paper with default margins gives 612 - 72 - 72 = 468. The 0 marks a width that the
    // content is to decide.
    def.LineWidth = def.SizeToContent ? 0 : def.PaperWidth - def.LeftMargin - def.RightMargin;
    CheckRoomForText(def);
    return def;
}

}  // namespace pellora
