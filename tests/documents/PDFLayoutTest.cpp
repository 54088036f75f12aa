/*
 * Pins the layout arithmetic below the grid writer: how text is split and escaped in a block, how
 * a page stream moves its pen down, and when the document opens a new page. Control goes from
 * PDFDoc to its current PDFStream to that stream's current PDFTextBlock, and the tests enter at
 * the level that shows the rule. They start a section before an object, and an object before text.
 * Positions are points from the bottom of the page, so Letter starts at 792 - 72 = 720. Grid text
 * of size 8 takes 8 points a line and 4.8 a character.
 */
#include <gtest/gtest.h>

#include <memory>

#include "DocumentTestSupport.h"
#include "server/documents/PDFDoc.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::CountOf;
using test::MakeDoc;
using test::ParseXml;


// A document with one section open and a fresh block of `pType`.
std::unique_ptr<PDFDoc> DocWithBlock(const std::string& xml, std::int32_t pType) {
    auto doc = MakeDoc(xml);
    doc->StartNewSection();
    // The empty text opens the block without adding a line, so the pen still stands at the top
    // margin when a test begins.
    doc->StartObject(pType, "");
    return doc;
}

// The reference points into the document and names the block that is current now. After another
// AddTextBlock, call this again to reach the new one.
const PDFTextBlock& Block(const PDFDoc& doc) {
    return *doc.CurrentStream()->CurrentTextBlock();
}

// Returns the page contents in the order of the object list, which the callers take as page order.
// They finalize the document first.
std::vector<std::string> PageStreams(PDFDoc& doc) {
    std::vector<std::string> streams;
    for (const auto& object : doc.Objects())
        if (object->ObjectType() == PDFObjectType::PageContent)
            streams.push_back(object->Stream()->PlainStream());
    return streams;
}

TEST(PDFTextBlock, SplitTextToLinesBreaksGridAtCountsAndOtherTextAtBlanks) {
    // The blank near the start shows that grid text ignores blanks: it is cut after 93 characters,
    // as 451 / 4.8 = 93.96.
    const std::string ninetyThree = "a b" + std::string(90, 'c');
    struct Case {
        std::string name;
        std::int32_t pType;
        std::string text;
        std::int32_t lineWidth;
        std::vector<std::string> lines;
    };
    // A title of size 18 takes 10.8 points a character, so 41 fit in 451. The blank or dash stays
    // at the end of its line, so the pieces joined give the text back. A title of exactly 41
    // characters already breaks at its last blank, while one without a break point fills all 41.
    // Width 0 turns wrapping off, and an empty text gives no line.
    const Case cases[] = {
        {"93 grid characters", kParagraphGrid, ninetyThree, 451, {ninetyThree}},
        {"94 grid characters", kParagraphGrid, ninetyThree + "d", 451, {ninetyThree, "d"}},
        {"41-character title",
         kParagraphTitle,
         "Quarterly sales by region and " + std::string(11, 'x'),
         451,
         {"Quarterly sales by region and ", std::string(11, 'x')}},
        {"dash break",
         kParagraphComments,
         std::string(30, 'a') + "-" + std::string(40, 'b'),
         451,
         {std::string(30, 'a') + "-", std::string(40, 'b')}},
        {"no break found",
         kParagraphTitle,
         std::string(45, 'z'),
         451,
         {std::string(41, 'z'), "zzzz"}},
        {"no wrapping", kParagraphTitle, std::string(200, 'z'), 0, {std::string(200, 'z')}},
        {"empty", kParagraphGrid, "", 451, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = DocWithBlock(R"(<doc papersize="A4"/>)", c.pType);
        EXPECT_EQ(Block(*doc).SplitTextToLines(c.text, c.lineWidth, c.pType != kParagraphGrid),
                  c.lines);
    }
}

TEST(PDFTextBlock, EscapeTextProtectsTheLiteralString) {
    // CR and LF together become two blanks, a lone CR becomes an escape and a lone LF stays. In
    // the last case the input is a backslash and the letter r: doubling the backslash keeps a
    // reader from taking the pair for a carriage return.
    const std::pair<std::string, std::string> cases[] = {
        {"a(b)c\\d", "a\\(b\\)c\\\\d"},
        {"one\r\ntwo", "one  two"},
        {"one\rtwo", "one\\rtwo"},
        {"one\ntwo", "one\ntwo"},
        {"tab\there\bback\fform", "tab\\there\\bback\\fform"},
        {"\\r", "\\\\r"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(PDFTextBlock::EscapeText(text), escaped);
}

TEST(PDFStream, ThreeGridLinesLowerThePenFrom720To696) {
    auto doc = DocWithBlock(R"(<doc papersize="Letter"/>)", kParagraphGrid);
    PDFStream& stream = *doc->CurrentStream();
    EXPECT_EQ(stream.Y(), 720);
    ASSERT_TRUE(stream.AddText("one"));
    ASSERT_TRUE(stream.AddText("two"));
    ASSERT_TRUE(stream.AddText("a(b)c\\d"));
    EXPECT_EQ(stream.Y(), 696);
    // Td sets the start point and T* moves down by the lead of 8 before text is shown, so the
    // baselines are 712, 704 and 696, the last being where the pen stands.
    EXPECT_EQ(Block(*doc).Content(),
              "BT\r\n/F1 8 Tf\r\n72 720 Td\r\n8 TL\r\nT* (one) Tj\r\nT* (two) Tj\r\n"
              "T* (a\\(b\\)c\\\\d) Tj\r\nET");
}

TEST(PDFStream, BlocksTakeTheStyleOfTheirParagraphType) {
    const std::string xml = R"(<doc papersize="Letter"><title isbold="0" bottommargin="5"/>
        <grid isbold="1" isheaderbold="0" fontsize="9"/><footnote isbold="1"/></doc>)";
    struct Case {
        std::int32_t pType;
        std::string font;
        int size, lead, bottom;
    };
    // F2 is the bold font. The grid's font size also applies to the grid header, but isheaderbold
    // sets its weight separately. Settings the definition leaves out keep their defaults, such as
    // size 12 with lead 14 for comments. Type 7 has no style and gets an empty font and zeros, not
    // an error.
    const Case cases[] = {
        {kParagraphTitle, "F1", 18, 20, 5},  {kParagraphGridHeader, "F1", 9, 9, 0},
        {kParagraphGrid, "F2", 9, 9, 0},     {kParagraphComments, "F1", 12, 14, 10},
        {kParagraphFootnote, "F2", 6, 7, 0}, {kParagraphFooter, "F1", 8, 8, 0},
        {kParagraphHeader, "F1", 8, 8, 0},   {7, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pType);
        auto doc = DocWithBlock(xml, c.pType);
        EXPECT_EQ(Block(*doc).Font(), c.font);
        EXPECT_EQ(Block(*doc).FontSize(), c.size);
        EXPECT_EQ(Block(*doc).Lead(), c.lead);
        EXPECT_EQ(Block(*doc).BottomMargin(), c.bottom);
    }
}

TEST(PDFStream, NewBlocksKeepTheBottomMarginOfTheBlockBefore) {
    auto doc = DocWithBlock(R"(<doc papersize="Letter"/>)", kParagraphTitle);
    PDFStream& stream = *doc->CurrentStream();
    ASSERT_TRUE(stream.AddText("Title"));
    // The first title line costs its size of 18, not its lead of 20.
    EXPECT_EQ(stream.Y(), 702);
    stream.AddTextBlock(kParagraphGridHeader);  // 10 below the title
    EXPECT_EQ(Block(*doc).Y(), 692);
    ASSERT_TRUE(stream.AddText("header"));
    stream.AddTextBlock(kParagraphGrid);  // directly below the grid header
    EXPECT_EQ(Block(*doc).Y(), 684);
}

TEST(PDFStream, TextThatDoesNotFitChangesNothing) {
    auto doc = DocWithBlock(R"(<doc papersize="Letter" margins="72,700"/>)", kParagraphGrid);
    PDFStream& stream = *doc->CurrentStream();
    ASSERT_TRUE(stream.AddText("fits"));  // 720 -> 712, the bottom margin is 700
    // 200 characters wrap at 97 into three lines, which need 24 points where 12 are left. All
    // lines go in or none, so even the first, which would fit, is not written.
    EXPECT_FALSE(stream.AddText(std::string(200, 'x')));
    EXPECT_EQ(stream.Y(), 712);
    EXPECT_EQ(CountOf(Block(*doc).Lines(), "Tj"), 1u);
    EXPECT_TRUE(stream.AddText(""));
    // 712 - 13 falls below the bottom margin and is refused; 712 - 12 lands right on it and is
    // allowed.
    EXPECT_FALSE(stream.DecrementY(13));
    EXPECT_TRUE(stream.DecrementY(12));
    EXPECT_EQ(stream.Y(), 700);
}

TEST(PDFStream, FooterAndHeaderPositions) {
    auto doc = DocWithBlock(R"(<doc papersize="Letter"/>)", kParagraphGrid);
    PDFStream& stream = *doc->CurrentStream();
    stream.AddFooter("left", "12345");
    stream.AddFooter("right", "12345");  // 5 characters of 4.8 points end at 540
    stream.AddFooter("center", "12345");
    stream.AddHeader("right", "1");
    const auto& blocks = stream.TextBlocks();
    ASSERT_EQ(blocks.size(), 5u);
    // The height is 36 - 2.4 = 33.6, rounded to 34.
    EXPECT_EQ(blocks[1]->Content(), "BT\r\n/F1 8 Tf\r\n73 34 Td\r\n8 TL\r\nT* (12345) Tj\r\nET");
    EXPECT_EQ(blocks[2]->X(), 516);
    EXPECT_EQ(blocks[3]->X(), 294);  // 306 - 12
    EXPECT_EQ(blocks[4]->X(), 535);  // 540 - 4.8, rounded
    EXPECT_EQ(blocks[4]->Y(), 758);  // 792 - (36 - 2.4), rounded
    EXPECT_EQ(blocks[4]->ParagraphType(), kParagraphHeader);
    // Header and footer blocks join the list without becoming current or moving the pen, so body
    // text can go on where it was.
    EXPECT_EQ(stream.CurrentTextBlock(), blocks[0].get());
    EXPECT_EQ(stream.Y(), 720);
}

TEST(PDFStream, HeaderAndFooterNeedTheirMargins) {
    auto doc = DocWithBlock(R"(<doc papersize="Letter" margins="7,7"><title fontsize="6"/>
        <comments fontsize="6"/></doc>)",
                            kParagraphGrid);
    PDFStream& stream = *doc->CurrentStream();
    PelloraError footer = CaughtError([&] { stream.AddFooter("left", "x"); });
    EXPECT_EQ(footer.Number(), 50312);
    EXPECT_EQ(footer.Source(), "Pellora.EXE, PDFStream AddFooter");
    EXPECT_EQ(footer.Description(), "The bottom margin is too small to add a footer");
    PelloraError header = CaughtError([&] { stream.AddHeader("left", "x"); });
    EXPECT_EQ(header.Number(), 50313);
    EXPECT_EQ(header.Source(), "Pellora.EXE, PDFStream AddHeader");
    EXPECT_EQ(header.Description(), "The top margin is too small to add a header");

    // The default margins leave room for a footer, so here the position is what fails.
    auto roomy = DocWithBlock(R"(<doc papersize="Letter"/>)", kParagraphGrid);
    PelloraError position = CaughtError([&] { roomy->CurrentStream()->AddFooter("middle", "x"); });
    EXPECT_EQ(position.Number(), 50314);
    EXPECT_EQ(position.Source(), "Pellora.EXE, PDFStream AddFooterHeader");
    EXPECT_EQ(position.Description(), "Invalid Position parameter");
}

TEST(PDFStream, PageTextIsWindows1252UntilACharacterLeavesIt) {
    for (const char* compress : {"0", "1"}) {
        SCOPED_TRACE(compress);
        auto doc =
            DocWithBlock(std::string(R"(<doc papersize="Letter" compress=")") + compress + R"("/>)",
                         kParagraphGrid);
        ASSERT_TRUE(doc->CurrentStream()->AddText("caf\xC3\xA9 \xE2\x82\xAC 5"));  // café € 5
        EXPECT_NE(Block(*doc).Lines().find("T* (caf\xE9 \x80 5) Tj"), std::string::npos);
        EXPECT_EQ(doc->Fonts(), nullptr);
        // Text that is not UTF-8 fails; a character the code page lacks turns
        // the whole document to embedded fonts.
        const PelloraError error = CaughtError([&] { doc->AddText("bad \xC3"); });
        EXPECT_EQ(error.Number(), kErrorNotWindows1252);
        EXPECT_EQ(error.Description(), "Text is not valid UTF-8");
        doc->AddText("\xC5\x81\xC3\xB3\x64\xC5\xBA");  // Łódź
        ASSERT_NE(doc->Fonts(), nullptr);
        doc->FinalizeDocument();
        // Only the regular font was used, so one composite font is written. The line added before
        // the switch is converted too: its old form "(caf" is gone, which the uncompressed run can
        // show in plain text.
        EXPECT_EQ(CountOf(doc->Content(), "/Subtype /Type0"), 1u);
        EXPECT_EQ(CountOf(doc->Content(), "(caf"), 0u);
    }
}

TEST(PDFStream, ControlsWindows1252LeavesUndefinedPassAsTheirByte) {
    // Windows-1252 has no character at 81 and 9D, so these bytes cannot be mistaken for one. The
    // byte 80 is the euro sign there, which is why U+0080 below cannot pass the same way.
    auto doc = DocWithBlock(R"(<doc papersize="Letter" compress="0"/>)", kParagraphGrid);
    ASSERT_TRUE(doc->CurrentStream()->AddText("a\xC2\x81\xC2\x9D"));
    EXPECT_NE(Block(*doc).Lines().find("(a\x81\x9D) Tj"), std::string::npos);
    // U+0080 is no Windows-1252 character: embedded fonts show it as a blank.
    EXPECT_EQ(doc->Fonts(), nullptr);
    doc->AddText("\xC2\x80");
    EXPECT_NE(doc->Fonts(), nullptr);
}

TEST(PDFDoc, SectionsStartFortyPointsLowerOrOnANewPage) {
    auto doc = MakeDoc(R"(<doc papersize="Letter"/>)");
    doc->StartNewSection();
    EXPECT_EQ(doc->PageCount(), 1);
    EXPECT_EQ(doc->CurrentStream()->Y(), 720);
    doc->StartNewSection();
    EXPECT_EQ(doc->PageCount(), 1);
    EXPECT_EQ(doc->CurrentStream()->Y(), 680);
    // 71 rows of 8 points take the pen from 680 to 112, which leaves exactly the section gap above
    // the bottom margin of 72.
    doc->StartObject(kParagraphGrid, "");
    while (doc->CurrentStream()->Y() > 72 + 40) doc->AddText("row");
    doc->StartNewSection();  // exactly 40 points were left
    EXPECT_EQ(doc->PageCount(), 1);
    EXPECT_EQ(doc->CurrentStream()->Y(), 72);
    // No room is left for the gap, so a page opens, and its first section starts at the top
    // without one.
    doc->StartNewSection();
    EXPECT_EQ(doc->PageCount(), 2);
    EXPECT_EQ(doc->CurrentStream()->Y(), 720);
}

// 200 grid lines on Letter: page 1 holds the header, underline and 79 lines.
TEST(PDFDoc, GridRunningOntoNewPagesRepeatsItsHeader) {
    // A page has room for 648 / 8 = 81 lines. Page 2 holds rows 80 to 158 with a repeated header
    // and 80 to 160 without, so both runs need a third page.
    for (const char* repeat : {"1", "0"}) {
        SCOPED_TRACE(repeat);
        auto doc = MakeDoc(std::string(R"(<doc papersize="Letter"><grid repeatheader=")") + repeat +
                           R"("/></doc>)");
        doc->StartNewSection();
        doc->StartObject(kParagraphGridHeader, "id  name");
        // Printing the header does not store it in this test; the lines are also handed to the
        // document, which repeats them after a page break.
        doc->SetHeaderLine1("id  name");
        doc->StartObject(kParagraphGrid, "");
        doc->AddText("--  ----");
        doc->SetHeaderLine2("--  ----");
        for (int i = 1; i <= 200; ++i) doc->AddText(std::to_string(i));
        doc->FinalizeDocument();
        const std::vector<std::string> pages = PageStreams(*doc);
        ASSERT_EQ(pages.size(), 3u);
        const bool repeated = std::string(repeat) == "1";
        for (std::size_t page = 1; page < pages.size(); ++page) {
            const std::string& text = pages[page];
            // On page 1 the underline is a line of the grid block, but when repeated it is a bold
            // block of its own. The rows then follow at 720 - 2 * 8 = 704.
            const std::string expectedStart =
                repeated ? "BT\r\n/F2 8 Tf\r\n72 720 Td\r\n8 TL\r\nT* (id  name) Tj\r\nET\r\n"
                           "BT\r\n/F2 8 Tf\r\n72 712 Td\r\n8 TL\r\nT* (--  ----) Tj\r\nET\r\n"
                           "BT\r\n/F1 8 Tf\r\n72 704 Td\r\n"
                         : "BT\r\n/F1 8 Tf\r\n72 720 Td\r\n";
            EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
        }
        EXPECT_NE(pages[1].find(repeated ? "T* (80) Tj\r\n" : "T* (80) Tj\r\n"), std::string::npos);
        EXPECT_NE(pages[2].find("T* (200) Tj\r\nET"), std::string::npos);
    }
}

TEST(PDFDoc, TitleBreakingThePageMovesWithoutTheGridHeader) {
    auto doc = MakeDoc(R"(<doc papersize="Letter" margins="72,700"/>)");
    doc->StartNewSection();
    doc->SetHeaderLine1("header");
    doc->StartObject(kParagraphGrid, "row");
    // The row leaves 12 points above the margin of 700 and the title needs 18, so it moves to page
    // 2. The stored header line is not repeated for a title, which leaves a single block there.
    doc->StartObject(kParagraphTitle, "Next title");
    EXPECT_EQ(doc->PageCount(), 2);
    EXPECT_EQ(doc->CurrentStream()->TextBlocks().size(), 1u);
    EXPECT_EQ(doc->CurrentStream()->Y(), 702);
}

// A text longer than a whole page is continued on the next pages instead of
// being dropped.
TEST(PDFDoc, TextLongerThanAPageContinuesOverPages) {
    auto doc = MakeDoc(R"(<doc papersize="A6" margins="36,36,36,36"/>)");  // 297 x 420
    doc->StartNewSection();
    doc->StartObject(kParagraphGrid, "");
    // 46 characters a line, 43 lines a page: 5000 characters make 109 lines.
    std::string text;
    // The numbers 10000 to 10999 all differ, so a piece lost, doubled or out of order shows when
    // the texts are compared.
    for (int i = 0; i < 1000; ++i) text += std::to_string(10000 + i);
    doc->AddText(text);
    // The 109 lines fill pages 2 to 4 with 43, 43 and 23.
    EXPECT_EQ(doc->PageCount(), 4);  // the first page is left for the next one
    doc->FinalizeDocument();
    std::string shown;
    for (const std::string& page : PageStreams(*doc)) {
        // Gathers what stands between the four characters "T* (" and the closing ") Tj". Digits
        // need no escaping, so the pieces join to the input unchanged.
        for (std::size_t at = page.find("T* ("); at != std::string::npos;
             at = page.find("T* (", at + 1))
            shown += page.substr(at + 4, page.find(") Tj", at) - at - 4);
    }
    EXPECT_EQ(shown, text);
}

TEST(PDFDoc, SizeToContentWidensThePageInsteadOfWrapping) {
    auto doc = MakeDoc(R"(<doc papersize="Letter" sizetocontent="1"/>)");
    doc->StartNewSection();
    doc->StartObject(kParagraphGrid, std::string(200, 'w'));
    EXPECT_EQ(doc->Def().PaperWidth, 1104);  // 200 * 4.8 + 144
    // Ten characters would need only 48 + 144 = 192 points, but the page does not shrink again.
    doc->StartObject(kParagraphGrid, std::string(10, 'w'));
    EXPECT_EQ(doc->Def().PaperWidth, 1104);
    doc->FinalizeDocument();
    EXPECT_NE(doc->Content().find("/MediaBox [0 0 1104 792]"), std::string::npos);
}

TEST(PDFDoc, PageNumbersDateAndCustomTextOnEveryPage) {
    // The raw string uses the delimiter x because "(EU)" is followed by a quote, which would end a
    // string without one.
    auto doc = MakeDoc(R"x(<doc papersize="Letter">
        <header><datetime display="left" format="YYYY-MM-DD hh:mm:ss"/>
          <customtext display="right" text="Sales (EU)"/></header>
        <footer><pagenumbers display="center"/></footer></doc>)x");
    doc->StartNewSection();
    doc->StartObject(kParagraphGrid, "");
    // At 81 rows a page, 170 rows fill two pages and put 8 on the third.
    for (int i = 0; i < 170; ++i) doc->AddText("line");
    doc->FinalizeDocument();
    const std::vector<std::string> pages = PageStreams(*doc);
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_NE(pages[i].find("T* (2024-03-07 14:05:09) Tj"), std::string::npos);
        EXPECT_NE(pages[i].find("T* (Sales \\(EU\\)) Tj"), std::string::npos);
        EXPECT_NE(pages[i].find("T* ( - Page " + std::to_string(i + 1) + " out of 3 - ) Tj"),
                  std::string::npos);
    }
}

// Object numbers are 16-bit: 16380 pages is the most a document can hold.
TEST(PDFDoc, PageLimitIsAnError) {
    // A page 20 points high without margins holds two lines of 8. So kMaxPages pages take 2 *
    // kMaxPages lines, and the two extra lines of the loop go over the limit.
    auto doc = MakeDoc(R"(<doc papersize="Letter" paperlength="20" margins="0,0,0,0"/>)");
    doc->StartNewSection();
    doc->StartObject(kParagraphGrid, "");
    const PelloraError error = CaughtError([&] {
        for (int i = 0; i < 2 * kMaxPages + 2; ++i) doc->AddText("x");
    });
    EXPECT_EQ(error.Number(), kErrorTooManyPages);
    // The refused page is not counted.
    EXPECT_EQ(doc->PageCount(), kMaxPages);
}

}  // namespace
}  // namespace pellora
