/*
 * Reads the same XML definition once for DOC and once for XLS and compares the two results. Both
 * readers return the same settings type, but their defaults differ, and so do some of the
 * attributes they look at. Values that aren't numeric are errors, not a reason to fall back to the
 * default.
 */
#include <gtest/gtest.h>

#include "DocumentTestSupport.h"
#include "server/documents/FormatSettings.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::ParseXml;

TEST(DocumentFormatSettings, DocAndXlsDefaultsDiffer) {
    // The format element is present but has no attributes, so what is compared is each reader's
    // own defaults.
    const pugi::xml_document empty = ParseXml("<doc><format/></doc>");
    const DocumentFormatSettings doc = ReadDocFormat(empty);
    const DocumentFormatSettings xls = ReadXlsFormat(empty);
    EXPECT_EQ(doc.Look(FormatBlock::Title).FontSize, 14);
    EXPECT_EQ(xls.Look(FormatBlock::Title).FontSize, 12);
    EXPECT_EQ(doc.Look(FormatBlock::GridHeader).BackgroundColor, "\\red200\\green200\\blue200");
    EXPECT_EQ(xls.Look(FormatBlock::GridHeader).BackgroundColor, "\\red255\\green255\\blue255");
    EXPECT_EQ(doc.Look(FormatBlock::Footnote).FontSize, 7);
    EXPECT_EQ(doc.Look(FormatBlock::Comments).FontName, "Arial");
    EXPECT_TRUE(doc.Look(FormatBlock::GridHeader).Bold);
    EXPECT_FALSE(doc.Look(FormatBlock::GridDetail).Italic);
    EXPECT_EQ(doc.PaperWidth, 8.5);
    EXPECT_EQ(doc.PaperHeight, 11);
    EXPECT_EQ(doc.Orientation, "Portrait");
    EXPECT_FALSE(xls.RightToLeft);
}

TEST(DocumentFormatSettings, EachOutputReadsItsOwnKeys) {
    // The title font and the right margin have two spellings each here, with different values to
    // show which one is read. DOC takes "Times" from titlefont, and its right margin is 2, from
    // margintight, not 3 from marginright; XLS takes "Calibri" from titlefontname.
    const pugi::xml_document definition = ParseXml(
        R"(<x><format titlefont="Times" titlefontname="Calibri" margintight="2" marginright="3"
             righttoleft="1" griddetailcolor="\red1\green2\blue3" footnoteitalic="1"/></x>)");
    const DocumentFormatSettings doc = ReadDocFormat(definition);
    const DocumentFormatSettings xls = ReadXlsFormat(definition);
    EXPECT_EQ(doc.Look(FormatBlock::Title).FontName, "Times");
    EXPECT_EQ(xls.Look(FormatBlock::Title).FontName, "Calibri");
    EXPECT_EQ(doc.MarginRight, 2);
    EXPECT_TRUE(xls.RightToLeft);
    EXPECT_EQ(xls.Look(FormatBlock::GridDetail).Color, "\\red1\\green2\\blue3");
    EXPECT_TRUE(doc.Look(FormatBlock::Footnote).Italic);
}

TEST(DocumentFormatSettings, NumbersAndSwitchesMustBeNumeric) {
    // The number tells the kinds apart: 50303 for a bad size, 50304 for a bad switch.
    EXPECT_EQ(CaughtError([] { ReadDocFormat(ParseXml("<d><format titlefontsize='big'/></d>")); }).Number(), 50303);
    EXPECT_EQ(CaughtError([] { ReadXlsFormat(ParseXml("<d><format titlebold='yes'/></d>")); }).Number(), 50304);
}

}  // namespace
}  // namespace pellora
