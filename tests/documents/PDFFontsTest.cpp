// Embedded fonts: documents whose text leaves Windows-1252, or whose
// definition names a font, read back by the real tools (qpdf, poppler).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "DocumentTestSupport.h"
#include "server/documents/FontLookup.h"
#include "server/documents/PDFGrid.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::MakeDoc;
using test::MakeRows;
using test::RunCommand;
using test::ShellQuote;

// Builds PDF documents, writes them to a temporary folder and asks command-line tools what they
// hold: qpdf whether the file is sound, pdffonts which fonts are embedded, pdftotext the words and
// their positions. A document goes from MakeDoc through its grid or paragraph to FinalizeDocument,
// and only then to WritePdf and the tool wrappers. Two tests stop earlier: one catches the error
// raised while a document is built, the other calls WrapText directly. Both font paths also appear
// in expected error messages, so the fonts must be installed at exactly these places.
const std::filesystem::path kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const std::filesystem::path kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Tests whose expected output names the wide family are skipped without it, or leave out the cases
// that need it.
bool WideFontInstalled() { return FindInstalledFont(kDefaultWideFontFamily, false).has_value(); }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define SKIP_WITHOUT_WIDE_FONT()                                                              \
    if (!WideFontInstalled())                                                                 \
    GTEST_SKIP() << kDefaultWideFontFamily << " is not installed (Debian package fonts-noto-cjk)"

// Keeps the folder alive for as long as a test uses the path into it.
struct Written {
    test::TempFolder Folder;
    std::filesystem::path Path;
};

// Made on the heap, so returning it moves a pointer and never the TempFolder itself.
std::unique_ptr<Written> WritePdf(PDFDoc& doc) {
    auto written = std::make_unique<Written>();
    written->Path = written->Folder.Write("Results.pdf", doc.Content());
    return written;
}

// A failing command is recorded with its output, but the test goes on with whatever was printed.
std::string ToolOutput(const std::string& command) {
    const test::CommandResult result = RunCommand(command);
    EXPECT_EQ(result.ExitCode, 0) << command << "\n" << result.Output;
    return result.Output;
}

// The exit code alone is not relied on: the closing message must be there and no warning.
// RunCommand joins standard error to the output, so warnings written there are seen too.
void ExpectQpdfClean(const std::filesystem::path& pdf) {
    const std::string check = ToolOutput("qpdf --check " + ShellQuote(pdf));
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
}

// pdffonts' rows: font name, its type, and whether embedded and subset.
struct FontRow {
    // Name keeps the subset tag, six capitals and a plus sign as in ABCDEF+DejaVuSans; the tests
    // cut off those seven characters to compare the rest.
    std::string Name, Type;
    bool Embedded, Subset;
};
std::vector<FontRow> PdfFonts(const std::filesystem::path& pdf) {
    std::istringstream in(ToolOutput("pdffonts " + ShellQuote(pdf)));
    std::vector<FontRow> rows;
    // The type can hold blanks, as in "CID TrueType", so it is matched lazily up to one of the
    // known encodings. The three yes/no columns are embedded, subset and Unicode map; the object
    // number and generation end the row.
    const std::regex row(R"(^(\S+)\s+(.+?)\s+(Identity-H|WinAnsi|Custom|Standard)\s+(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // The heading and the dashes below it do not match and drop out. So would a font with an
        // encoding the pattern does not list, which is why the tests check the number of rows as
        // well.
        if (std::regex_match(line, match, row))
            rows.push_back({match[1], match[2], match[4] == "yes", match[5] == "yes"});
    }
    return rows;
}

std::string PdfText(const std::filesystem::path& pdf) {
    // The last hyphen sends the text to standard output instead of a file beside the PDF.
    return ToolOutput("pdftotext -layout -enc UTF-8 " + ShellQuote(pdf) + " -");
}

// Each word pdftotext -bbox reads, with the left edge of its box.
std::vector<std::pair<std::string, double>> Words(const std::filesystem::path& pdf) {
    const std::string html = ToolOutput("pdftotext -bbox -enc UTF-8 " + ShellQuote(pdf) + " -");
    std::vector<std::pair<std::string, double>> words;
    // The raw string needs its own delimiter, re, because the pattern contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    const std::regex word(R"re(<word xMin="([0-9.]+)"[^>]*>([^<]*)</word>)re");
    for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it)
        words.emplace_back((*it)[2], std::stod((*it)[1]));
    return words;
}

// Each row is a code and a word in one script. MIX joins several scripts in one cell and has the
// widest place, so it sets the width of that column.
const std::vector<std::vector<std::optional<std::string>>> kPlaces = {
    {"PL", "\xC5\x81\xC3\xB3\x64\xC5\xBA"},                            // Łódź
    {"GR", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},         // Ελλάδα
    {"RU", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},         // Москва
    {"JP", "\xE6\x9D\xB1\xE4\xBA\xAC"},                                // 東京
    {"KR", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},                    // 한국어
    {"MIX", "\xC5\x81ukasz \xE6\x9D\xB1\xE4\xBA\xAC \xCE\xA9 caf\xC3\xA9"},  // Łukasz 東京 Ω café
};

// The header text, the title and the rows each hold characters outside Windows-1252, so text from
// the definition, the metadata and the data all has to reach the embedded fonts. The compress
// value goes into the definition unchanged.
std::unique_ptr<PDFDoc> PlacesDoc(const std::string& compress = "0") {
    auto doc = MakeDoc(R"(<doc papersize="A4" compress=")" + compress +
                       R"("><header><customtext display="center" text="Z&#252;rich &#8212; &#1050;&#1080;&#1111;&#1074;"/></header>
                       <footer><pagenumbers display="center"/></footer></doc>)");
    // The lambda works on a copy of kPlaces and adds a third column, numbered from 1 to 6.
    RowSet rows = MakeRows({{"code"}, {"place"}, {"n"}}, [] {
        auto places = kPlaces;
        for (std::size_t i = 0; i < places.size(); ++i) places[i].push_back(std::to_string(i + 1));
        return places;
    }());
    const MetaDataRow meta{"Places \xE2\x80\x94 \xE5\x9C\xB0\xE5\x90\x8D", "", ""};  // Places — 地名
    WritePDFGrid(rows, false, 0, "", &meta, *doc);
    doc->FinalizeDocument();
    return doc;
}

TEST(PDFFonts, EveryScriptIsEmbeddedAndReadBack) {
    SKIP_WITHOUT_WIDE_FONT();
    // Runs with compression off and on, since the fonts and the text must read back the same
    // either way.
    for (const char* compress : {"0", "1"}) {
        SCOPED_TRACE(compress);
        auto doc = PlacesDoc(compress);
        const auto pdf = WritePdf(*doc);
        ExpectQpdfClean(pdf->Path);

        const std::vector<FontRow> fonts = PdfFonts(pdf->Path);
        // Two families in two weights make four fonts; the count also catches rows PdfFonts could
        // not match.
        ASSERT_EQ(fonts.size(), 4u) << ToolOutput("pdffonts " + ShellQuote(pdf->Path));
        std::map<std::string, std::string> typeByFamily;
        for (const FontRow& font : fonts) {
            EXPECT_TRUE(font.Embedded && font.Subset) << font.Name;
            EXPECT_TRUE(std::regex_match(font.Name, std::regex("[A-Z]{6}\\+.+"))) << font.Name;
            typeByFamily[font.Name.substr(7)] = font.Type;
        }
        // Regular and bold (the header) of each family.
        EXPECT_EQ(typeByFamily["DejaVuSansMono"], "CID TrueType");
        // Looking up a missing family adds an empty type to the map, so it shows as a plain
        // mismatch.
        EXPECT_EQ(typeByFamily["DejaVuSansMono-Bold"], "CID TrueType");
        // The Noto faces carry CFF outlines, which pdffonts calls Type 0C, while DejaVu has
        // TrueType outlines.
        EXPECT_EQ(typeByFamily["NotoSansMonoCJKsc-Regular"], "CID Type 0C");
        EXPECT_EQ(typeByFamily["NotoSansMonoCJKsc-Bold"], "CID Type 0C");

        // Getting the original characters back needs a map from glyphs to Unicode in the file;
        // drawing the right shapes would not be enough.
        const std::string text = PdfText(pdf->Path);
        EXPECT_NE(text.find("Places \xE2\x80\x94 \xE5\x9C\xB0\xE5\x90\x8D"), std::string::npos) << text;
        for (const auto& place : kPlaces)
            EXPECT_NE(text.find(*place[1]), std::string::npos) << *place[1] << "\n" << text;
        EXPECT_NE(text.find("- Page 1 out of 1 -"), std::string::npos) << text;
        EXPECT_NE(text.find("Z\xC3\xBCrich \xE2\x80\x94 \xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2"), std::string::npos)
            << text;  // Zürich — Київ
    }
}

// Wide characters take two columns, so every column starts at one x.
TEST(PDFFonts, MixedGridColumnsLineUp) {
    SKIP_WITHOUT_WIDE_FONT();
    auto doc = PlacesDoc();
    const auto pdf = WritePdf(*doc);
    const auto words = Words(pdf->Path);
    std::map<std::string, double> left;
    // emplace keeps the first position of a repeated word, so the 1 in the grid is not replaced by
    // the 1 in the page footer below it.
    for (const auto& [text, x] : words) left.emplace(text, x);
    // Looking up a missing word would add it at 0 and hide the real cause, so presence is checked
    // before positions are compared.
    ASSERT_TRUE(left.count("code") && left.count("place") && left.count("n")) << PdfText(pdf->Path);
    // Each narrow character is 0.6 of the font size wide, so a column is 4.8 points; the 5 and 19
    // columns checked at the end come to 24 and 91.2 points.
    const double column = 8 * 0.6;  // one column of the 8-point grid
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
        SCOPED_TRACE(*kPlaces[i][1]);
        const std::string code = *kPlaces[i][0];
        // pdftotext splits the MIX cell at its blanks, so only Łukasz is looked up there. In the
        // other rows find returns npos and substr takes the whole place.
        const std::string firstWord = kPlaces[i][1]->substr(0, kPlaces[i][1]->find(' '));
        const std::string number = std::to_string(i + 1);
        ASSERT_TRUE(left.count(code) && left.count(firstWord) && left.count(number));
        EXPECT_NEAR(left[code], left["code"], 0.01);
        EXPECT_NEAR(left[firstWord], left["place"], 0.01);
        EXPECT_NEAR(left[number], left["n"], 0.01);
    }
    // "MIX " is the widest code: the place column starts 5 columns in.
    EXPECT_NEAR(left["place"] - left["code"], 5 * column, 0.01);
    // Łukasz 東京 Ω café: 6 + 1 + 4 + 1 + 1 + 1 + 4 = 18 columns, and one blank.
    EXPECT_NEAR(left["n"] - left["place"], 19 * column, 0.01);
}

std::unique_ptr<PDFDoc> NamesDoc(const std::string& name) {
    auto doc = MakeDoc(R"(<doc papersize="Letter"/>)");
    std::vector<std::vector<std::optional<std::string>>> rows;
    // The city's ó is within Windows-1252, so the name alone decides whether a font has to be
    // embedded.
    for (int i = 0; i < 200; ++i) rows.push_back({std::to_string(i), name, "Krak\xC3\xB3w"});
    RowSet rs = MakeRows({{"id"}, {"name"}, {"city"}}, rows);
    WritePDFGrid(rs, false, 0, "", nullptr, *doc);
    doc->FinalizeDocument();
    return doc;
}

// One Polish letter outside Windows-1252 embeds DejaVu Sans Mono alone (the
// header is bold), and costs the file little.
TEST(PDFFonts, LatinOnlySubsetAddsLittle) {
    auto courier = NamesDoc("Lukasz");
    auto embedded = NamesDoc("\xC5\x81ukasz");
    // Fonts() is null while Windows-1252 covers all the text, as with Lukasz; the one letter Ł is
    // enough to change that.
    ASSERT_EQ(courier->Fonts(), nullptr);
    ASSERT_NE(embedded->Fonts(), nullptr);
    const auto pdf = WritePdf(*embedded);
    ExpectQpdfClean(pdf->Path);
    std::vector<std::string> names;
    for (const FontRow& font : PdfFonts(pdf->Path)) names.push_back(font.Name.substr(7));
    EXPECT_EQ(names, (std::vector<std::string>{"DejaVuSansMono", "DejaVuSansMono-Bold"}));
    // The documents differ only in that letter, so the difference is the cost of the two subsets.
    // The type is unsigned: if the embedded file were the smaller one, the result would wrap to a
    // huge number and fail the limit of 61440 bytes.
    const std::size_t added = embedded->Content().size() - courier->Content().size();
    RecordProperty("added_bytes", std::to_string(added));
    EXPECT_LT(added, 60u * 1024) << added;
    const std::string text = PdfText(pdf->Path);
    // One match for each of the 200 rows, so no row lost its letter.
    EXPECT_EQ(test::CountOf(text, "\xC5\x81ukasz"), 200u) << text;
}

// A definition's own font shows all its text, Windows-1252 or not; from a
// collection the face is picked by family.
TEST(PDFFonts, DefinitionNamesItsOwnFont) {
    struct Case {
        std::string Attributes;
        std::string Text;
        std::string Font;
    };
    // Plain ASCII would need no embedding by itself, so a font in the file shows that the
    // attribute was followed. The collection case added below holds several faces and needs
    // fontfamily to choose the JP one.
    std::vector<Case> cases = {
        {"fontfile=\"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\"", "plain ASCII", "DejaVuSans"},
        {"fontfamily=\"DejaVu Sans Mono\"", "plain ASCII", "DejaVuSansMono"},
    };
    if (WideFontInstalled())
        cases.push_back({"fontfile=\"" + kNotoCjk.string() + "\" fontfamily=\"Noto Sans Mono CJK JP\"",
                         "\xE6\x9D\xB1\xE4\xBA\xAC ok", "NotoSansMonoCJKjp-Regular"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Attributes);
        auto doc = MakeDoc("<doc papersize=\"A5\" " + c.Attributes + "/>");
        doc->StartNewSection();
        doc->StartObject(kParagraphComments, c.Text);
        doc->FinalizeDocument();
        const auto pdf = WritePdf(*doc);
        ExpectQpdfClean(pdf->Path);
        const std::vector<FontRow> fonts = PdfFonts(pdf->Path);
        // A single paragraph uses only the regular weight, so no bold face may turn up.
        ASSERT_EQ(fonts.size(), 1u);
        EXPECT_EQ(fonts[0].Name.substr(7), c.Font);
        EXPECT_TRUE(fonts[0].Embedded && fonts[0].Subset);
        EXPECT_NE(PdfText(pdf->Path).find(c.Text), std::string::npos);
    }
}

TEST(PDFFonts, TextItCannotShowFailsNamingTheCharacterAndFont) {
    const std::string mono = kDejaVuMono.string();
    struct Case {
        std::string Name;
        std::string Definition;
        std::string Text;
        std::int32_t Number;
        std::string Description;
    };
    // Cases with an empty text fail because of the font settings alone; the others need the
    // character they hold. Descriptions are compared in full, so the font's family and path have
    // to match too.
    std::vector<Case> cases = {
        {"Hebrew", R"(<doc papersize="A4"/>)", "\xD7\x90", kErrorRightToLeft,
         "The text holds the character U+05D0 (\xD7\x90), which is written right to left; PDF "
         "documents show text left to right only and cannot shape or reorder it"},
        {"Arabic", R"(<doc papersize="A4"/>)", "city \xD9\x85", kErrorRightToLeft,
         "The text holds the character U+0645 (\xD9\x85), which is written right to left; PDF "
         "documents show text left to right only and cannot shape or reorder it"},
        {"missing glyph in a named font", "<doc papersize=\"A4\" fontfile=\"" + mono + "\"/>",
         "Tokyo \xE6\x9D\xB1", kErrorNoGlyph,
         "The character U+6771 (\xE6\x9D\xB1) is not in the font DejaVu Sans Mono (" + mono + ")"},
        {"missing font file", R"(<doc papersize="A4" fontfile="/nonexistent/Font.ttf"/>)", "", kErrorFontFile,
         "The font file /nonexistent/Font.ttf cannot be used: No such file or directory"},
        {"no font at all", R"(<doc papersize="A4" fontfile="/etc/hostname"/>)", "", kErrorFontFile,
         "The font file /etc/hostname cannot be used: it is no TrueType or OpenType font FreeType can read"},
        {"family not in the file", "<doc papersize=\"A4\" fontfile=\"" + mono + "\" fontfamily=\"Arial\"/>",
         "", kErrorFontFile, "The font file " + mono + " cannot be used: it holds no face of the family Arial"},
        {"family not installed", R"(<doc papersize="A4" fontfamily="No Such Family"/>)", "", kErrorFontFile,
         "The font family No Such Family named by the fontfamily attribute is not installed"},
        {"bold file alone", "<doc papersize=\"A4\" boldfontfile=\"" + mono + "\"/>", "", kErrorFontFile,
         "The boldfontfile attribute of the doc element needs a fontfile attribute"},
    };
    // The message names both default fonts with their paths, so it can be expected only where the
    // wide one is installed.
    if (WideFontInstalled())
        cases.push_back({"in no default font", R"(<doc papersize="A4"/>)", "\xE0\xA4\x95", kErrorNoGlyph,
                         "The character U+0915 (\xE0\xA4\x95) is not in the font DejaVu Sans Mono (" + mono +
                             ") nor in Noto Sans Mono CJK SC (" + kNotoCjk.string() + ")"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Covers everything from reading the definition to adding the text, so an error counts at
        // whichever of these steps it is raised.
        const PelloraError error = CaughtError([&] {
            auto doc = MakeDoc(c.Definition);
            doc->StartNewSection();
            doc->StartObject(kParagraphComments, c.Text);
        });
        EXPECT_EQ(error.Number(), c.Number);
        EXPECT_EQ(error.Description(), c.Description);
    }
}

// Lines are cut by columns: a wide character that would overrun moves on,
// a combining mark stays with its letter.
TEST(PDFFonts, WideCharactersWrapByColumns) {
    const std::string east = "\xE6\x9D\xB1";  // 東, two columns
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += east;
    std::string fortySix;
    for (int i = 0; i < 46; ++i) fortySix += east;
    // U+0301 takes no column, so this is 92 + 1 = 93 columns and just fits; counted as a character
    // of its own, the mark would be cut from its e.
    const std::string accented = std::string(92, 'a') + "e\xCC\x81";  // a...a é (e and U+0301)
    struct Case {
        std::string Name;
        std::string Text;
        std::vector<std::string> Lines;
    };
    // 46 wide characters fill 92 of the 93 columns and a 47th would need 94, so the other four of
    // the fifty go to the next line. In the last case 92 + 2 overruns in the same way, and one
    // column stays empty.
    const Case cases[] = {
        {"wide", fifty, {fortySix, east + east + east + east}},
        {"combining mark", accented + "x", {accented, "x"}},
        {"wide after 92 narrow", std::string(92, 'a') + east, {std::string(92, 'a'), east}},
    };
    auto doc = MakeDoc(R"(<doc papersize="A4"/>)");  // 93 columns of 8 points
    // WrapText is asked on the current stream, so a section and a grid paragraph are opened first.
    doc->StartNewSection();
    doc->StartObject(kParagraphGrid, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(doc->CurrentStream()->WrapText(c.Text), c.Lines);
    }
    // One column for a two-column character: it still gets its line.
    auto narrow = MakeDoc(R"(<doc papersize="A4" margins="72,72,72,518"><title fontsize="8"/>
        <comments fontsize="8"/></doc>)");
    // A4 is about 595 points wide; less 72 and 518 that leaves 5 points, room for one column of
    // 4.8 but not for a wide character of 9.6.
    narrow->StartNewSection();
    narrow->StartObject(kParagraphGrid, "");
    // A character wider than the whole line is still placed, one to a line; waiting for a line it
    // fits on would never end.
    EXPECT_EQ(narrow->CurrentStream()->WrapText(east + east), (std::vector<std::string>{east, east}));
}

}  // namespace
}  // namespace pellora
