/*
 * Turns small XML definitions into PDF settings and checks the numbers that page layout depends
 * on. Sizes and margins are in points, and the line width is derived from them, so a change to one
 * default shows up in several expectations. Invalid definitions are caught as errors and compared
 * by number, source and, where given, description. The last case loads the definition that is
 * installed with the product.
 */
#include <gtest/gtest.h>

#include "DocumentTestSupport.h"
#include "server/documents/PDFDef.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::ParseXml;

// ParseXml throws its own error type on malformed XML, so the PelloraErrors expected below come
// from reading the definition, not from parsing it.
PDFDef Read(const std::string& xml) {
    return ReadPDFDefinition(ParseXml(xml));
}

TEST(PDFDef, A4AloneTakesEveryDefault) {
    const PDFDef def = Read(R"(<doc papersize="A4"/>)");
    EXPECT_EQ(def.PaperWidth, 595);
    EXPECT_EQ(def.PaperLength, 842);
    EXPECT_EQ(def.TopMargin, 72);
    EXPECT_EQ(def.BottomMargin, 72);
    EXPECT_EQ(def.LeftMargin, 72);
    EXPECT_EQ(def.RightMargin, 72);
    EXPECT_FALSE(def.Compress);
    EXPECT_FALSE(def.SizeToContent);
    // 595 less the two side margins of 72.
    EXPECT_EQ(def.LineWidth, 451);
    // A Courier character is 0.6 of the font size wide, 4.8 points at size 8. 451 / 4.8 is 93.96,
    // and a character that doesn't fit whole isn't counted.
    EXPECT_EQ(LineCapacity(def.LineWidth, def.GridFontSize), 93);
    EXPECT_TRUE(def.TitleIsBold);
    EXPECT_EQ(def.TitleFontSize, 18);
    EXPECT_EQ(def.CommentsFontSize, 12);
    EXPECT_EQ(def.GridFontSize, 8);
    EXPECT_TRUE(def.GridIsHeaderBold);
    EXPECT_TRUE(def.GridRepeatHeader);
    EXPECT_EQ(def.FootnoteFontSize, 6);
    EXPECT_EQ(def.HeaderFontSize, 8);
    EXPECT_EQ(def.FooterFontSize, 8);
    EXPECT_EQ(def.HeaderLeftDisplay, "");
    EXPECT_EQ(def.FooterCenterDisplay, "");
}

TEST(PDFDef, PaperSizesOrientationAndMargins) {
    struct Case {
        std::string attributes;
        int width, length, top, bottom, left, right;
    };
    // Margins are listed as top, bottom, left, right; those left out stay 72, and a fifth value is
    // ignored. Halves round to the even number: 10.5 gives 10, 11.5 gives 12 and 500.5 gives 500.
    // An explicit paperwidth replaces the named size before Landscape swaps the sides, so 700 by
    // 792 ends as 792 by 700. An empty orientation counts as Portrait.
    const Case cases[] = {
        {R"(papersize="Letter" orientation="Landscape")", 792, 612, 72, 72, 72, 72},
        {R"(papersize="Legal")", 612, 1008, 72, 72, 72, 72},
        {R"(papersize="B5")", 516, 729, 72, 72, 72, 72},
        {R"(papersize="A6" orientation="")", 297, 420, 72, 72, 72, 72},
        {R"(papersize="Letter" margins="36,36")", 612, 792, 36, 36, 72, 72},
        {R"(papersize="Letter" margins="36")", 612, 792, 36, 72, 72, 72},
        {R"(papersize="Letter" margins="10.5,11.5,20,30,99")", 612, 792, 10, 12, 20, 30},
        {R"(papersize="Letter" paperwidth="700" paperlength="500.5")", 700, 500, 72, 72, 72, 72},
        {R"(papersize="Letter" paperwidth="700" orientation="Landscape")", 792, 700, 72, 72, 72,
         72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const PDFDef def = Read("<doc " + c.attributes + "/>");
        EXPECT_EQ(def.PaperWidth, c.width);
        EXPECT_EQ(def.PaperLength, c.length);
        EXPECT_EQ(def.TopMargin, c.top);
        EXPECT_EQ(def.BottomMargin, c.bottom);
        EXPECT_EQ(def.LeftMargin, c.left);
        EXPECT_EQ(def.RightMargin, c.right);
        // Holds after the swap too: the side margins are taken from the final width.
        EXPECT_EQ(def.LineWidth, c.width - c.left - c.right);
    }
}

TEST(PDFDef, InvalidDefinitionsFailWithTheirNumbers) {
    struct Case {
        std::string xml;
        std::int32_t number;
        std::string source;
        std::string description;
    };
    // An empty description means that just the number and source are compared. Paper sizes and
    // orientations are case-sensitive, so "letter" and "landscape" fail. An empty margin between
    // two commas is an error, unlike one left off the end, which takes its default. For the 50305
    // cases, side margins of 300 and 310 leave 2 of 612 points, less than one character, and top
    // and bottom margins of 390 leave 12 of 792, less than the 18 point title.
    const Case cases[] = {
        {R"(<doc papersize=""/>)", 50300, "Pellora.EXE, PDFDoc LoadPaperSize",
         "The papersize attribute of the doc element is invalid or missing. Possible values are: "
         "Letter, Legal, Executive, A4, A5, A6, and Folio."},
        {R"(<doc papersize="letter"/>)", 50300, "Pellora.EXE, PDFDoc LoadPaperSize", ""},
        {R"(<doc papersize="Letter" orientation="landscape"/>)", 50301,
         "Pellora.EXE, PDFDoc LoadPDFDefinition",
         "The orientation attribute of the doc element is invalid"},
        {R"(<doc papersize="Letter" margins="36,x"/>)", 50302, "Pellora.EXE, PDFDoc LoadMargin",
         "The margin attribute of the doc element is invalid"},
        {R"(<doc papersize="Letter" margins="36,,36"/>)", 50302, "Pellora.EXE, PDFDoc LoadMargin",
         ""},
        {R"(<doc papersize="Letter" margins="40000"/>)", 50302, "Pellora.EXE, PDFDoc LoadMargin",
         ""},
        {R"(<doc papersize="Letter" paperwidth="wide"/>)", 50303,
         "Pellora.EXE, Utilities GetAttributeDouble", "Attribute paperwidth has an invalid value"},
        {R"(<doc papersize="Letter"><grid fontsize="0"/></doc>)", 50303,
         "Pellora.EXE, PDFDoc LoadPDFDefinition", "Attribute fontsize has an invalid value"},
        {R"(<doc papersize="Letter"><title fontsize="40000"/></doc>)", 50303,
         "Pellora.EXE, PDFDoc LoadPDFDefinition", "Attribute fontsize has an invalid value"},
        {R"(<doc papersize="Letter"><title isbold="true"/></doc>)", 50304,
         "Pellora.EXE, Utilities GetAttributeBoolean", "Attribute isbold has an invalid value"},
        // Side margins wider than the paper, and a page too short for one title line.
        {R"(<doc papersize="Letter" margins="72,72,300,310"/>)", 50305,
         "Pellora.EXE, PDFDoc LoadPDFDefinition", kNoRoomForText},
        {R"(<doc papersize="Letter" margins="72,72,400,400"/>)", 50305,
         "Pellora.EXE, PDFDoc LoadPDFDefinition", kNoRoomForText},
        {R"(<doc papersize="Letter" margins="390,390"/>)", 50305,
         "Pellora.EXE, PDFDoc LoadPDFDefinition", kNoRoomForText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // The error is copied out of the handler so that all its parts can be compared after the
        // call.
        const PelloraError error = CaughtError([&] { Read(c.xml); });
        EXPECT_EQ(error.Number(), c.number);
        EXPECT_EQ(error.Source(), c.source);
        if (!c.description.empty()) {
            EXPECT_EQ(error.Description(), c.description);
        }
    }
}

TEST(PDFDef, BooleansAreNumbersWithOneMeaningTrue) {
    EXPECT_TRUE(Read(R"(<doc papersize="A4"><comments isbold="1"/></doc>)").CommentsIsBold);
    // 2 is numeric, so it isn't refused, but it isn't 1 either and reads as false. It also
    // overrides the title's default of bold.
    EXPECT_FALSE(Read(R"(<doc papersize="A4"><title isbold="2"/></doc>)").TitleIsBold);
    EXPECT_TRUE(Read(R"(<doc papersize="A4" compress="1" sizetocontent="1"/>)").Compress);
    // Sizing to content switches wrapping off, whatever the margins.
    const PDFDef sized = Read(R"(<doc papersize="A4" sizetocontent="1" margins="72,72,300,300"/>)");
    // The margins add up to 600 on a page 595 wide, which would be refused if lines were wrapped.
    // A width of 0 stands for no wrapping.
    EXPECT_EQ(sized.LineWidth, 0);
}

TEST(PDFDef, HeaderAndFooterSlotsTakeTheFirstItemNamingThePosition) {
    // Three footer items name the centre and the first in document order wins, whatever its kind.
    // The later two are dropped without an error.
    const PDFDef def = Read(R"(<doc papersize="Letter">
        <header><customtext display="left" text="Sales"/><pagenumbers display="right"/></header>
        <footer>
          <datetime display="center"/>
          <customtext display="center" text="hidden"/>
          <pagenumbers display="center" format="p. %PAGE%"/>
        </footer></doc>)");
    EXPECT_EQ(def.HeaderLeftDisplay, "customtext");
    EXPECT_EQ(def.HeaderLeftData, "Sales");
    EXPECT_EQ(def.HeaderRightDisplay, "pagenumbers");
    // The item gives no format, so this default is stored. %PAGE% and %TOTAL% are still unreplaced
    // here, because the page count isn't known when the definition is read.
    EXPECT_EQ(def.HeaderRightData, " - Page %PAGE% out of %TOTAL% - ");
    EXPECT_EQ(def.HeaderCenterDisplay, "");
    EXPECT_EQ(def.FooterCenterDisplay, "datetime");
    EXPECT_EQ(def.FooterCenterData, "MM/DD/YYYY hh:mm");
    EXPECT_EQ(def.FooterLeftDisplay, "");
    EXPECT_EQ(def.FooterRightDisplay, "");
}

TEST(PDFDef, InstalledDefaultDefinitionLoads) {
    // The file is read from the source tree, so an edit that breaks its XML or its paper size
    // fails here.
    const pugi::xml_document document = ParseXml(test::ReadFile(
        std::filesystem::path(PELLORA_SOURCE_DIR) / "install/PDFDefinitions/defaultPDF.xml"));
    const PDFDef def = ReadPDFDefinition(document);
    EXPECT_EQ(def.PaperWidth, 612);
    EXPECT_EQ(def.PaperLength, 792);
    EXPECT_EQ(def.HeaderRightDisplay, "datetime");
    EXPECT_EQ(def.FooterCenterDisplay, "pagenumbers");
}

}  // namespace
}  // namespace pellora
