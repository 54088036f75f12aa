/*
 * Compares whole rendered strings to check how a result becomes HTML: grids built from in-memory
 * row sets, the encoding of their cells, pictures written out as files, the joining of body parts,
 * and the style block put in front of a body. The grid tests go through one fixture, whose Render
 * fills in the usual arguments and gathers the paths of written pictures in a shared list. The
 * stylesheet tests use a second fixture with css files of its own. The framework builds a new
 * fixture for each test, so neither the list nor the temporary install folder carries over from
 * one test to the next.
 */
#include "server/format/BodyContent.h"
#include "server/format/HTMLGrid.h"

#include "FormatTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::CaughtError;
using test::kNull;
using test::MakeRows;

// Members are built in the order they are declared, so folder_ must stay above home_, which takes
// its path.
class HTMLGridTest : public ::testing::Test {
protected:
    // The defaults give the common call: first result, encoding on, pictures inline, no title
    // block, header shown. The header switch comes last here but second in GetHTMLGrid, so the two
    // orders must not be mixed up. images_ is not emptied between calls; a test that renders twice
    // and then looks at the list has to clear it first.
    std::string Render(RowSet& rows, int resultIndex = 1, int htmlEncode = 1, bool attachResults = false,
                       const MetaDataRow* meta = nullptr, bool noHeader = false) {
        return GetHTMLGrid(rows, noHeader, images_, attachResults, htmlEncode, "{unused}", resultIndex, meta, home_);
    }

    test::TempFolder folder_;
    InstallFolder home_{folder_.Path()};
    std::vector<std::string> images_;
};

// Encoding is on, yet the markup in the title and the ampersand in the comments come out
// unchanged: the flag governs the cells, not the metadata texts. The alt class goes to the second
// data row, and the header has no part in that count. CRLF stands between rows, with none after
// the last.
TEST_F(HTMLGridTest, MarkupOfAResultWithTitleCommentsAndFootnote) {
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}},
                           {{"1", "Ann"}, {"2", "Bob"}, {"3", "Cy"}});
    const MetaDataRow meta{"Staff <b>now</b>", "All & sundry", "End"};
    EXPECT_EQ(Render(rows, 1, 1, false, &meta),
              "<p class='title'>Staff <b>now</b></p>\r\n"
              "<p class='comments'>All & sundry</p>\r\n"
              "<table class=PLRQuery id=PLRQuery1 cellspacing=0>"
              "<tr><td class='hd col1'>id</td><td class='hd col2'>name</td></tr>\r\n"
              "<tr><td class='dt col1'>1</td><td class='dt col2'>Ann</td></tr>\r\n"
              "<tr><td class='dt alt col1'>2</td><td class='dt alt col2'>Bob</td></tr>\r\n"
              "<tr><td class='dt col1'>3</td><td class='dt col2'>Cy</td></tr>"
              "</table>"
              "<span class='footnote'>End</span><br>\r\n");
}

TEST_F(HTMLGridTest, TableIdFollowsTheResultIndex) {
    // The caller passes the result index, so a merge result that is not
    // rendered leaves its number out (PLRQuery1, then PLRQuery3).
    RowSet rows = MakeRows({{"n", ColumnKind::Integer}}, {{"1"}});
    // The same row set is rendered three times, so each rendering has to begin again at the first
    // row. Without a header, the first data row still gets the plain class.
    for (int index : {1, 2, 3})
        EXPECT_EQ(Render(rows, index, 1, false, nullptr, true),
                  "<table class=PLRQuery id=PLRQuery" + std::to_string(index) +
                      " cellspacing=0><tr><td class='dt col1'>1</td></tr></table>");
}

// The prefix is dropped in any letter case, and the rest then passes as it stands, whichever flag
// is given. It counts only at the very start and with its colon: the bare word stays text, and one
// leading space makes the whole value ordinary text that is encoded. An entity already in the text
// is not recognised, so its ampersand is encoded again.
TEST_F(HTMLGridTest, EncodeHTMLText) {
    struct Case {
        const char* text;
        int flag;
        const char* expected;
    };
    const Case cases[] = {
        {"a & b < c", 1, "a &amp; b &lt; c"},
        {"say \"hi\" >", 1, "say &quot;hi&quot; &gt;"},
        {"&amp;", 1, "&amp;amp;"},
        {"a & b < c", 0, "a & b < c"},
        {"tohtml:<b>x</b>", 1, "<b>x</b>"},
        {"ToHtml:<i>&</i>", 0, "<i>&</i>"},
        {"TOHTML:", 1, ""},
        {"tohtml", 1, "tohtml"},
        {" tohtml:<b>", 1, " tohtml:&lt;b&gt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeHTMLText(c.text, c.flag), c.expected) << c.text;
}

// Column names go through the same rule as cells. The prefix works value by value: in this one
// column the first cell is encoded and the second passes as markup.
TEST_F(HTMLGridTest, CellsAreEncodedAndRawMarkupPassesInHeaderAndCells) {
    RowSet rows = MakeRows({{"tohtml:<b>Total</b>", ColumnKind::Text}}, {{"<script>x</script>"}, {"TOHTML:<i>y</i>"}});
    EXPECT_EQ(Render(rows),
              "<table class=PLRQuery id=PLRQuery1 cellspacing=0>"
              "<tr><td class='hd col1'><b>Total</b></td></tr>\r\n"
              "<tr><td class='dt col1'>&lt;script&gt;x&lt;/script&gt;</td></tr>\r\n"
              "<tr><td class='dt alt col1'><i>y</i></td></tr></table>");
}

// Only a zero, after blanks around it are trimmed, turns encoding off. A blank, a word or another
// number gives 1, so a mistyped setting ends up encoding.
TEST_F(HTMLGridTest, BlankEncodeSettingEncodesAndOnlyAnExplicitZeroDoesNot) {
    EXPECT_EQ(HTMLEncodeFlag(""), 1);
    EXPECT_EQ(HTMLEncodeFlag("  "), 1);
    EXPECT_EQ(HTMLEncodeFlag("yes"), 1);
    EXPECT_EQ(HTMLEncodeFlag("1"), 1);
    EXPECT_EQ(HTMLEncodeFlag("2"), 1);
    EXPECT_EQ(HTMLEncodeFlag("0"), 0);
    EXPECT_EQ(HTMLEncodeFlag(" 0 "), 0);
    RowSet rows = MakeRows({{"v", ColumnKind::Text}}, {{"<img src=x>"}});
    EXPECT_NE(Render(rows, 1, HTMLEncodeFlag("")).find("&lt;img src=x&gt;"), std::string::npos);
    EXPECT_NE(Render(rows, 1, HTMLEncodeFlag("0")).find("<img src=x>"), std::string::npos);
}

// A value made of spaces gives one entity per space, here three, while an empty value and NULL
// give a single one. The last value has a visible letter and keeps its plain spaces.
TEST_F(HTMLGridTest, EmptyNullAndSpaceCellsShowNonBreakingSpaces) {
    RowSet rows = MakeRows({{"v", ColumnKind::Text}}, {{"   "}, {""}, {kNull}, {" a "}});
    EXPECT_EQ(Render(rows, 1, 1, false, nullptr, true),
              "<table class=PLRQuery id=PLRQuery1 cellspacing=0>"
              "<tr><td class='dt col1'>&nbsp;&nbsp;&nbsp;</td></tr>\r\n"
              "<tr><td class='dt alt col1'>&nbsp;</td></tr>\r\n"
              "<tr><td class='dt col1'>&nbsp;</td></tr>\r\n"
              "<tr><td class='dt alt col1'> a </td></tr></table>");
}

TEST_F(HTMLGridTest, ImageValuesBecomeInlineImageFilesUnlessResultsAreAttached) {
    const std::string png = "\x89PNG\r\n\x1A\n-image-bytes";
    RowSet rows = MakeRows({{"photo", ColumnKind::LongBinary}, {"code", ColumnKind::Binary}}, {{png, "\x01\xAB"}});
    const std::string html = Render(rows, 1, 1, false, nullptr, true);
    // This must be an ASSERT, because images_[0] is read next and would be out of range on an
    // empty list.
    ASSERT_EQ(images_.size(), 1u);
    const fs::path image(images_[0]);
    EXPECT_EQ(image.parent_path(), folder_.Path() / "Temp" / "Images");
    EXPECT_EQ(test::ReadFile(image), png);
    // The markup refers to the picture by its bare file name after cid:, while images_ holds the
    // full path. The Binary column next to it shows its two bytes as hex.
    EXPECT_EQ(html, "<table class=PLRQuery id=PLRQuery1 cellspacing=0><tr>"
                    "<td class='dt col1'><img src='cid:" + image.filename().string() + "' /></td>"
                    "<td class='dt col2'>0x01AB</td></tr></table>");

    // Clearing first makes the emptiness check below speak for this rendering alone. With attached
    // results the same value is shown as hex and no file is listed; the final 2D is the hyphen
    // that opens the text after the leading bytes.
    images_.clear();
    EXPECT_NE(Render(rows, 1, 1, true).find("<td class='dt col1'>0x89504E470D0A1A0A2D"), std::string::npos);
    EXPECT_TRUE(images_.empty());
}

// The column kind alone does not make a picture; the bytes decide. Pictures are listed in row
// order, so rows 2 and 4 of the five give entries 0 and 1, and the plain text and the three loose
// bytes appear as hex.
TEST_F(HTMLGridTest, LongBinaryValuesThatAreNoPictureShowAsHex) {
    const std::string gif = "GIF89a-pixels";
    // A picture behind an object header counts as the picture it holds.
    const std::string wrappedJpeg = "\x15\x1C" + std::string(76, '\0') + "\xFF\xD8\xFF\xE0-jpeg";
    // The literal is split before the A because a hex escape takes every hex digit that follows
    // it. The length 3 is given because a plain character pointer would end at the leading zero
    // byte.
    RowSet rows = MakeRows({{"data", ColumnKind::LongBinary}},
                           {{std::string("\0\xff" "A", 3)}, {gif}, {"plain text bytes"}, {wrappedJpeg}, {""}});
    const std::string html = Render(rows, 1, 1, false, nullptr, true);
    ASSERT_EQ(images_.size(), 2u) << html;
    EXPECT_EQ(test::ReadFile(images_[0]), gif);
    // The file begins at the JPEG bytes: the 78 bytes in front of them, 2 plus 76 zeros, are left
    // out.
    EXPECT_EQ(test::ReadFile(images_[1]), "\xFF\xD8\xFF\xE0-jpeg");
    EXPECT_EQ(html, "<table class=PLRQuery id=PLRQuery1 cellspacing=0>"
                    "<tr><td class='dt col1'>0x00FF41</td></tr>\r\n"
                    "<tr><td class='dt alt col1'><img src='cid:" + fs::path(images_[0]).filename().string() +
                        "' /></td></tr>\r\n"
                    "<tr><td class='dt col1'>0x706C61696E2074657874206279746573</td></tr>\r\n"
                    "<tr><td class='dt alt col1'><img src='cid:" + fs::path(images_[1]).filename().string() +
                        "' /></td></tr>\r\n"
                    "<tr><td class='dt col1'>&nbsp;</td></tr></table>");
}

// The byte C3 opens a two-byte sequence that the value ends without completing. The record number
// counts data rows from 1, so the second row is reported as 2 although a header line was also
// asked for.
TEST_F(HTMLGridTest, ValueThatIsNotUTF8IsRefusedWithItsPlace) {
    RowSet rows = MakeRows({{"name", ColumnKind::Text}}, {{"ok"}, {"bad\xC3"}});
    const PelloraError error = CaughtError([&] { Render(rows); });
    EXPECT_EQ(error.Number(), 50501);
    EXPECT_EQ(error.Description(), "The value is not valid UTF-8 text\r\nField name: name\r\nRecord number: 2");
}

// HTML wraps the addition in a paragraph, and text sets it off with a blank line. The separator
// appears only between two parts: an empty body takes the bare addition, and an empty addition
// leaves the body as it was.
TEST(JoinContent, AppendsByFormat) {
    struct Case {
        const char* body;
        const char* addition;
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {"a", "b", "html", "a<p>b</p>"},
        {"a", "b", "text", "a\r\n\r\nb"},
        {"", "b", "html", "b"},
        {"a", "", "text", "a"},
    };
    for (const Case& c : cases) {
        // JoinContent changes its first argument in place, so each case starts from its own copy.
        std::string body = c.body;
        JoinContent(body, c.addition, ParseResultFormat(c.format));
        EXPECT_EQ(body, c.expected);
    }
}

class StylesheetTest : public ::testing::Test {
protected:
    // No file exists for the section SALES at this point. Tests that need one write it themselves,
    // which lets them see the default used first.
    void SetUp() override {
        folder_.Write("HTMLStylesheets/default.css", "/*default*/\r\n");
        folder_.Write("HTMLStylesheets/Corporate.css", "/*corporate*/\r\n");
    }
    std::string Attach(const std::string& stylesheet, const std::string& section = "SALES") {
        std::string html = "<div class='PLRContent'>x</div>";
        AttachStylesheet(html, stylesheet, section, home_);
        return html;
    }
    // Builds the expected result around the given style text. It adds no line end before the
    // closing tag, so the argument must bring the line ends of the file or rules it stands for.
    static std::string Styled(const std::string& style) {
        return "<style>\r\n\r\n" + style + "</style>\r\n\r\n<div class='PLRContent'>x</div>";
    }

    test::TempFolder folder_;
    InstallFolder home_{folder_.Path()};
};

// The name is matched without regard to letter case or a missing extension. The SALES file is
// written only so that it could wrongly show up: a named file replaces the section's file as well
// as the default.
TEST_F(StylesheetTest, NamedFileIsUsedAloneWithOrWithoutExtension) {
    folder_.Write("HTMLStylesheets/SALES.css", "/*sales*/\r\n");
    EXPECT_EQ(Attach("corporate.CSS"), Styled("/*corporate*/\r\n"));
    EXPECT_EQ(Attach("Corporate"), Styled("/*corporate*/\r\n"));
}

// Text that names no file is taken as rules: its style tags are removed, and it follows the base
// file, ending in a blank line. The base is the section's file if there is one, otherwise the
// default, so the same call changes its result once sales.css is written. The section SALES finds
// that file despite its lower-case name.
TEST_F(StylesheetTest, RulesExtendTheSectionFileOrDefault) {
    const std::string rules = "<STYLE>.hd { color: red; }</style>";
    EXPECT_EQ(Attach(rules), Styled("/*default*/\r\n.hd { color: red; }\r\n\r\n"));
    EXPECT_EQ(Attach(""), Styled("/*default*/\r\n"));
    folder_.Write("HTMLStylesheets/sales.css", "/*sales*/\r\n");
    EXPECT_EQ(Attach(rules), Styled("/*sales*/\r\n.hd { color: red; }\r\n\r\n"));
    // A named instance keeps its file in a folder of the server's name.
    folder_.Write("HTMLStylesheets/HOST/INST.css", "/*instance*/");
    EXPECT_EQ(Attach("", "HOST\\INST"), Styled("/*instance*/"));
}

// The file lies in the install root, one level above the stylesheet folder, so following the
// relative path would find it. The name is treated as rule text after the default instead. A
// section name with the same path must not reach the file either.
TEST_F(StylesheetTest, NamesNeverReachOutsideTheFolder) {
    folder_.Write("secret.css", "SECRET");
    const std::string html = Attach("../secret.css");
    EXPECT_EQ(html.find("SECRET"), std::string::npos);
    EXPECT_EQ(html, Styled("/*default*/\r\n../secret.css\r\n\r\n"));
    EXPECT_EQ(Attach("", "../secret").find("SECRET"), std::string::npos);
}

// E9 followed by a space is not valid UTF-8, so the file is converted: E9 becomes C3 A9, and 80,
// the euro sign in Windows-1252, becomes E2 82 AC.
TEST_F(StylesheetTest, SingleByteFileIsReadAsWindows1252) {
    folder_.Write("HTMLStylesheets/legacy.css", "/* caf\xE9 \x80 */");
    EXPECT_EQ(Attach("legacy"), Styled("/* caf\xC3\xA9 \xE2\x82\xAC */"));
}

// Bytes 81 and 9D become U+0081 and U+009D, which UTF-8 writes as C2 81 and C2 9D.
TEST_F(StylesheetTest, BytesWindows1252LeavesUndefinedAreReadAsTheirC1Controls) {
    folder_.Write("HTMLStylesheets/legacy.css", "/* \x81\x9D */");
    EXPECT_EQ(Attach("legacy"), Styled("/* \xC2\x81\xC2\x9D */"));
}

// Corporate.css is still there, but it is neither named nor the section's own file. Rules cannot
// stand without a base file, so the call raises instead of using them alone.
TEST_F(StylesheetTest, MissingEverywhereRaises50080NamingTheSection) {
    fs::remove(folder_.Path() / "HTMLStylesheets" / "default.css");
    const PelloraError error = CaughtError([&] { Attach(".x{}", "SQLHOST01"); });
    EXPECT_EQ(error.Number(), 50080);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, AttachStylesheet");
    EXPECT_EQ(error.Description(), "Cannot find the stylesheet for section SQLHOST01");
}

}  // namespace
}  // namespace pellora
