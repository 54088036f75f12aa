/*
 * Pins the RTF text that the document writer produces, from single escapes up to a whole document.
 * The tests build an RTF object from a small XML definition or the installed default, pass rows
 * through WriteDocumentGrid, and then look either at the stored table parts or at the finished
 * text. Tables can be inspected before finalising, while the page setup and the font and colour
 * tables are checked in the text that Finished returns. The last test hands a document to
 * LibreOffice, so it needs soffice on the search path.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "DocumentTestSupport.h"
#include "server/documents/DocumentGrid.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::CountOf;
using test::MakeRows;
using test::ParseXml;

// Read from the source tree at run time, so an edit to a colour, font, size or margin in that
// definition shows up in the whole-document text expected below.
std::string DefaultDocXml() {
    return test::ReadFile(std::filesystem::path(PELLORA_SOURCE_DIR) /
                          "install/DOCDefinitions/defaultDOC.xml");
}

RTF DefaultDocument() {
    return CreateRTFDocument(ParseXml(DefaultDocXml()));
}

// Every cell holds the same "v" and the columns are named c0, c1 and so on, because the callers
// look at widths, row counts and emphasis rather than at values.
RowSet RowsWithFields(std::size_t fields, std::size_t rows) {
    std::vector<test::ColumnSpec> columns;
    for (std::size_t i = 0; i < fields; ++i) columns.push_back({"c" + std::to_string(i)});
    std::vector<std::vector<std::optional<std::string>>> values(
        rows, std::vector<std::optional<std::string>>(fields, std::string("v")));
    return MakeRows(columns, values);
}

// Finalising works on the caller's object, so the argument is a reference and a test can finalise
// the same document again and compare.
std::string Finished(RTF& document) {
    document.FinalizeDocument();
    return document.GetDocument();
}

// The page part of the document: between the information group and the first table.
std::string PageSetup(const std::string& rtf) {
    // 19 is the length of the searched text, so the page part starts right behind it. The text
    // must be present: npos + 19 would wrap round to 18 and cut from the wrong place without an
    // error.
    const std::size_t start = rtf.find("{\\company Pellora}}") + 19;
    // If no \pard follows, the end falls on size - 1, which leaves out the brace that closes the
    // document.
    const std::size_t end = std::min(rtf.find("\\pard", start), rtf.size() - 1);
    return rtf.substr(start, end - start);
}

TEST(RTF, ColumnsAreAnInchWideUntilTheyOverflowTheTextWidth) {
    struct Case {
        std::string orientation;
        std::size_t fields;
        std::int32_t fieldWidth;
    };
    // Widths are in twips, 1440 to the inch. Portrait leaves 12240 - 2 * 1440 = 9360 between the
    // margins: six columns of 1440 take 8640 and fit, seven would take 10080 and so get 9360 / 7 =
    // 1337, rounded down. Landscape leaves 15840 - 2880 = 12960, which nine columns fill exactly;
    // ten get 1296.
    const Case cases[] = {
        {"Portrait", 5, 1440}, {"Portrait", 6, 1440},  {"Portrait", 7, 1337},
        {"Portrait", 8, 1170}, {"LANDSCAPE", 9, 1440}, {"LANDSCAPE", 10, 1296},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " fields " + c.orientation);
        RTF document = CreateRTFDocument(
            ParseXml(R"(<doc><format orientation=")" + c.orientation + R"("/></doc>)"));
        RowSet rows = RowsWithFields(c.fields, 1);
        WriteDocumentGrid(rows, false, nullptr, document);
        EXPECT_EQ(document.Tables().back().FieldWidth, c.fieldWidth);
        const std::string header = document.Tables().back().TableLines.front();
        // \cellx gives the right edge of a cell, not its width, so the edges add up: 1337, 2674,
        // 4011 and so on. The line break in the searched text keeps 1440 from matching the start
        // of 14400.
        for (std::size_t i = 1; i <= c.fields; ++i)
            EXPECT_NE(
                header.find("\\cellx" +
                            std::to_string(c.fieldWidth * static_cast<std::int32_t>(i)) + "\r\n"),
                std::string::npos);
    }
}

TEST(RTF, PageSetupFromTheDefinition) {
    struct Case {
        std::string attributes;
        std::string setup;
    };
    // Inches become twips: 14 * 1440 = 20160 and 8.5 * 1440 = 12240. Landscape swaps the default
    // paper sides, but sides given in the definition are taken as they stand. An unknown
    // orientation gives portrait, and a top margin of 0 drops \margt altogether. The right margin
    // follows margintight, 0.75 * 1440 = 1080, while marginright="9" leaves it at 1440.
    const Case cases[] = {
        {"", "\\margl1440\\margr1440\\margt1440\\margb1440\\paperw12240\\paperh15840"},
        {R"(orientation="LANDSCAPE")",
         "\\margl1440\\margr1440\\margt1440\\margb1440\\paperw15840\\paperh12240\\landscape"},
        {R"(orientation="Landscape" paperwidth="14" paperheight="8.5")",
         "\\margl1440\\margr1440\\margt1440\\margb1440\\paperw20160\\paperh12240\\landscape"},
        {R"(orientation="upright" margintop="0" margintight="0.75")",
         "\\margl1440\\margr1080\\margb1440\\paperw12240\\paperh15840"},
        // A fraction of a twip is rounded: a control word takes whole numbers.
        {R"(marginleft="0.50005" marginright="9")",
         "\\margl720\\margr1440\\margt1440\\margb1440\\paperw12240\\paperh15840"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        RTF document = CreateRTFDocument(ParseXml("<doc><format " + c.attributes + "/></doc>"));
        EXPECT_EQ(PageSetup(Finished(document)), c.setup);
    }
}

TEST(RTF, WholeDocumentWithDefaultLook) {
    RTF document = DefaultDocument();
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}}, {{"7"}});
    const MetaDataRow meta{"Sales", "", "Done"};
    WriteDocumentGrid(rows, false, &meta, document);
    const std::string rowStart =
        "\\trowd\\trpaddl50\\trpaddt50\\trpaddr50\\trpaddb50\\trpaddfl3\\trpaddft3\\trpaddfr3"
        "\\trpaddfb3";
    const std::string borders =
        "\\brdrw5\\brdrs\\clbrdrl\\brdrw5\\brdrs\\clbrdrb\\brdrw5\\brdrs\\clbrdrr\\brdrw5\\brdrs";
    // Colour entries 0 to 4 are the text colours of title, comments, header, detail and footnote,
    // and 5 to 9 are backgrounds in the order header, detail, title, comments, footnote. That is
    // why the title pairs \cf0 with \chcbpat7 and the footnote \cf4 with \chcbpat9. \fs counts
    // half points, so \fs28 is 14 points.
    EXPECT_EQ(Finished(document),
              "{\\rtf\\ansi\\deff0 {\\fonttbl{\\f0 Arial;}{\\f1 Arial;}{\\f2 Arial;}{\\f3 Arial;}"
              "{\\f4 Arial;}}{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue0;"
              "\\red0\\green0\\blue0;\\red0\\green0\\blue0;\\red0\\green0\\blue0;"
              "\\red200\\green200\\blue200;\\red255\\green255\\blue255;\\red255\\green255\\blue255;"
              "\\red255\\green255\\blue255;\\red255\\green255\\blue255;}"
              "{\\info {\\author Pellora}{\\company Pellora}}"
              "\\margl1440\\margr1440\\margt1440\\margb1440\\paperw12240\\paperh15840"
              "\\pard\\cf0\\f0\\chcbpat7\\fs28\\b Sales\\b0\\par\\par" +
                  rowStart + "\\cf2\\f2\\fs16\r\n\\clcbpat5\\chcbpat5\\clbrdrt" + borders +
                  "\\cellx1440\r\n\\pard\\intbl \\b id\\b0\\cell\r\n\\row" + rowStart +
                  "\\clcbpat6\\cf3\\f3\\fs16\r\n\\clbrdrt\\clcbpat6\\chcbpat6" + borders +
                  "\\cellx1440\r\n\\pard\\intbl  7\\cell\r\n\\row"
                  "\\pard\\par\\pard\\cf4\\f4\\chcbpat9\\fs14 Done\\pard\\par\\par\\par}");
    // Finalising again builds the same text.
    EXPECT_EQ(Finished(document), document.GetDocument());
}

TEST(RTF, EmphasisFormsAndRows) {
    RTF document = CreateRTFDocument(ParseXml(
        R"(<doc><format titlebold="0" titleitalic="1" commentsbold="1" commentsitalic="1"
            gridheaderbold="0" griddetailitalic="1" footnotebold="1"/></doc>)"));
    RowSet rows = RowsWithFields(2, 3);
    const MetaDataRow meta{"Sales", "Q1", "End"};
    WriteDocumentGrid(rows, false, &meta, document);
    const RTFTableType& table = document.Tables().back();
    // Bold and italic are switched separately, and each switch that is opened is closed again
    // behind the text. titlebold="0" has to be given here because a title is bold without it.
    EXPECT_EQ(table.Title, "\\pard\\cf0\\f0\\chcbpat7\\fs28\\i Sales\\i0");
    EXPECT_EQ(table.Comments, "\\pard\\cf1\\f1\\chcbpat8\\fs20\\b\\i Q1\\b0\\i0");
    EXPECT_EQ(table.Footnote, "\\pard\\cf4\\f4\\chcbpat9\\fs14\\b End\\b0");
    ASSERT_EQ(table.TableLines.size(), 4u);
    // The blank that separates emphasis from text is written even when there is no emphasis, hence
    // two blanks before c0. The first ends the control word \intbl and the second becomes part of
    // the cell text.
    EXPECT_NE(table.TableLines[0].find("\\pard\\intbl  c0\\cell"), std::string::npos);
    EXPECT_NE(table.TableLines[1].find("\\pard\\intbl \\i v\\i0\\cell"), std::string::npos);

    RowSet again = RowsWithFields(2, 3);
    WriteDocumentGrid(again, true, nullptr, document);
    EXPECT_EQ(document.Tables().back().TableLines.size(), 3u);
    // Without title, comments or footnote a table adds only its rows.
    const std::string rtf = Finished(document);
    // The finished text ends with the same 17 characters plus a brace, starting at size - 18.
    // Searching back from size - 20 skips that ending and finds the one that closes the first
    // table, so position + 17 is where the second table begins.
    const std::size_t lastTable = rtf.rfind("\\pard\\par\\par\\par", rtf.size() - 20);
    EXPECT_EQ(rtf.substr(lastTable + 17, 6), "\\trowd");
    EXPECT_TRUE(rtf.ends_with("\\row\\pard\\par\\par\\par}"));
}

TEST(RTF, DefinitionWithoutFormatLeavesColoursAndFontsEmpty) {
    RTF document = CreateRTFDocument(ParseXml("<doc/>"));
    const std::string rtf = Finished(document);
    // Without a format element the five fonts and ten colours still get their empty places, so the
    // numbers used by \f and \cf keep their meaning.
    EXPECT_NE(rtf.find("{\\fonttbl{\\f0 ;}{\\f1 ;}{\\f2 ;}{\\f3 ;}{\\f4 ;}}{\\colortbl;;;;;;;;;;}"),
              std::string::npos);
    EXPECT_EQ(document.FontSizes(), (std::array<std::int16_t, 5>{28, 20, 16, 16, 14}));
    EXPECT_TRUE(document.IsTitleBold);
    EXPECT_TRUE(document.IsGridHeaderBold);
    EXPECT_FALSE(document.IsGridDetailBold);
    EXPECT_EQ(PageSetup(rtf),
              "\\margl1440\\margr1440\\margt1440\\margb1440\\paperw12240\\paperh15840");
}

TEST(RTF, BlockNamesAndTheirLimits) {
    // Names match without regard to case, and an unknown name gives 0, the same index as the
    // title. Fonts and sizes exist for the five text blocks only, so the background names, whose
    // indexes start at 5, throw below.
    EXPECT_EQ(RTF::BlockIndex("GridHeaderBack"), 5u);
    EXPECT_EQ(RTF::BlockIndex("footnoteback"), 9u);
    EXPECT_EQ(RTF::BlockIndex("nothing"), 0u);
    RTF document;
    document.AddFontSize("comments", 10.5);  // halves to even: 10 points
    EXPECT_EQ(document.FontSizes()[1], 20);
    EXPECT_THROW(document.AddFont("titleback", "Arial"), std::out_of_range);
    EXPECT_THROW(document.AddFontSize("footnoteback", 8), std::out_of_range);
    // Colour texts go into the colour table as they stand: nothing else may pass.
    const PelloraError colour =
        CaughtError([&] { document.AddColor("title", "\\red0}{\\rtf1 injected"); });
    EXPECT_EQ(colour.Number(), kErrorRTFColor);
    EXPECT_EQ(colour.Source(), "Pellora.EXE, RTF, AddColor");
    EXPECT_EQ(CaughtError([&] {
                  CreateRTFDocument(ParseXml(R"(<doc><format titlefontsize="big"/></doc>)"));
              }).Number(),
              50303);
}

TEST(RTF, TextIsEscapedSoNoValueBreaksTheDocument) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\b {c}", "a\\\\b \\{c\\}"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\\'e9 \\'80"},
        {"\xE4\xB8\x8A", "\\u19978?"},
        {"\xF0\x9F\x98\x80", "\\u-10179?\\u-8704?"},
        {"one\r\ntwo\rthree\nfour\tfive", "one\\line two\\line three\\line four\\tab five"},
        {"\x01", "\\'01"},
    };
    for (const auto& [text, rtf] : cases) EXPECT_EQ(RtfEscape(text), rtf);
    // The final byte opens a two-byte UTF-8 sequence that never ends, which is an error rather
    // than a replaced character.
    EXPECT_EQ(CaughtError([] { RtfEscape("bad \xC3"); }).Number(), 50315);
}

TEST(RTF, ControlsWindows1252LeavesUndefinedEscapeAsTheirByte) {
    EXPECT_EQ(RtfEscape("\xC2\x81\xC2\x9D"), "\\'81\\'9d");
    EXPECT_EQ(RtfEscape("\xC2\x80"), "\\u128?");  // 0x80 is the euro sign
}

// LibreOffice reads the document back with every value in its table.
TEST(RTF, LibreOfficeReadsEveryValue) {
    RTF document = DefaultDocument();
    // The values imitate RTF syntax, mix scripts and include null and empty cells, so a brace or
    // backslash that slipped through would shift or lose text in the converted file.
    RowSet rows =
        MakeRows({{"id{1}", ColumnKind::Integer}, {"name"}, {"bytes", ColumnKind::Binary}},
                 {{"1", "a\\b {c} }{ \\par", std::string("\x0A\xFF", 2)},
                  {"2",
                   "caf\xC3\xA9 \xE2\x82\xAC \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
                   "\xE4\xB8\x8A\xE6\xB5\xB7 \xF0\x9F\x98\x80",
                   std::nullopt},
                  {"3", std::nullopt, std::string()}});
    const MetaDataRow meta{"Sales {Q1}", "First\r\nsecond", "Source: \\\\server"};
    WriteDocumentGrid(rows, false, &meta, document);
    test::TempFolder folder;
    const auto rtf = folder.Write("Results.doc", Finished(document));
    std::filesystem::create_directories(folder.Path() / "out");
    // A profile of its own inside the temporary folder keeps the conversion apart from a
    // LibreOffice that is already running under the user's profile.
    const test::CommandResult convert = test::RunCommand(
        "soffice -env:UserInstallation=file://" + (folder.Path() / "profile").string() +
        " --headless --convert-to 'txt:Text (encoded):UTF8' --outdir " +
        test::ShellQuote(folder.Path() / "out") + " " + test::ShellQuote(rtf));
    ASSERT_EQ(convert.ExitCode, 0) << convert.Output;
    const std::string text = test::ReadFile(folder.Path() / "out" / "Results.txt");
    // Cell values are expected with a leading blank, the one written between emphasis and text.
    // Header cells have none, because there the blank ends the \b control word.
    for (const std::string& expected :
         {std::string("Sales {Q1}"), std::string("First\nsecond"),
          std::string("id{1}\nname\nbytes\n"), std::string(" 1\n a\\b {c} }{ \\par\n 0x0AFF\n"),
          std::string(" caf\xC3\xA9 \xE2\x82\xAC \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
                      "\xE4\xB8\x8A\xE6\xB5\xB7 \xF0\x9F\x98\x80\n"),
          std::string(" 3\n"), std::string("Source: \\\\server")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
}

}  // namespace
}  // namespace pellora
