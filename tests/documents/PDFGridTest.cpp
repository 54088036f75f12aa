/*
 * Checks WritePDFGrid, which lays a result set out as lines of a PDF document, from two sides. The
 * first tests read the text blocks back from the document in memory and compare the exact drawing
 * operators, which pins padding, quoting and escaping to the character. The last two finalize the
 * document, save it in a temporary folder and let qpdf and the poppler tools read it, so those
 * programs must be installed. A document gets its definition before a grid is written, and can
 * then take several grids in turn.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "DocumentTestSupport.h"
#include "server/documents/PDFGrid.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using test::CaughtError;
using test::MakeRows;
using test::ParseXml;
using test::RunCommand;
using test::ShellQuote;

std::unique_ptr<PDFDoc> MakeDoc(const std::string& xml = R"(<doc papersize="Letter"/>)") {
    auto doc = std::make_unique<PDFDoc>();
    doc->LoadPDFDefinition(ParseXml(xml));
    return doc;
}

// The longest name has 11 characters, so the name column becomes 11 wide although its heading has
// 4. The expected strings below count on that.
RowSet People() {
    return MakeRows({{"id", ColumnKind::Integer}, {"name"}}, {{"1", "Ann"}, {"22", "Bartholomew"}});
}

// The blocks of the current page as (paragraph type, shown lines).
std::vector<std::pair<std::int32_t, std::string>> Blocks(const PDFDoc& doc) {
    // A grid that runs over a page break would show just its last part here.
    std::vector<std::pair<std::int32_t, std::string>> blocks;
    for (const auto& block : doc.CurrentStream()->TextBlocks())
        blocks.emplace_back(block->ParagraphType(), block->Lines());
    return blocks;
}

TEST(PDFGrid, FixedWidthGridWithTitleCommentsAndFootnote) {
    auto doc = MakeDoc();
    RowSet rows = People();
    const MetaDataRow meta{"People", "All of them", "Source: staff"};
    WritePDFGrid(rows, false, 5, "", &meta, *doc);
    // A cell is padded to its column width and followed by one blank, the last cell too, so "name"
    // is followed by 7 + 1 blanks. The underline shares a block with the rows, while the column
    // names have their own and can take another style.
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {kParagraphTitle, "T* (People) Tj\r\n"},
        {kParagraphComments, "T* (All of them) Tj\r\n"},
        {kParagraphGridHeader, "T* (id name        ) Tj\r\n"},
        {kParagraphGrid,
         "T* (-- ----------- ) Tj\r\nT* (1  Ann         ) Tj\r\nT* (22 Bartholomew ) Tj\r\n"},
        {kParagraphFootnote, "T* (Source: staff) Tj\r\n"},
    };
    EXPECT_EQ(Blocks(*doc), expected);
    // The document also keeps both lines, without drawing operators, so that a later page can
    // repeat them.
    EXPECT_EQ(doc->HeaderLine1(), "id name        ");
    EXPECT_EQ(doc->HeaderLine2(), "-- ----------- ");
}

TEST(PDFGrid, BinaryValuesCannotBeDisplayed) {
    auto doc = MakeDoc();
    // A null in the binary column prints as blanks; a present value gets the notice. The column is
    // 22 wide, one more than the 21 characters of the notice. The backslashes are PDF escapes and
    // take no width.
    RowSet rows = MakeRows({{"b", ColumnKind::Binary}, {"n"}},
                           {{std::nullopt, "x"}, {std::string("\x0A\xFF", 2), "y"}});
    WritePDFGrid(rows, false, 0, "", nullptr, *doc);
    const auto blocks = Blocks(*doc);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].second, "T* (b                      n ) Tj\r\n");
    EXPECT_EQ(blocks[1].second,
              "T* (---------------------- - ) Tj\r\n"
              "T* (                       x ) Tj\r\n"
              "T* (\\(cannot be displayed\\)  y ) Tj\r\n");
}

TEST(PDFGrid, SeparatedValuesAndNoHeader) {
    auto doc = MakeDoc();
    // With a separator the cells are not padded: outer blanks are trimmed, inner quotes doubled
    // and the result put in quotes. A null becomes an empty pair of quotes, and no underline is
    // made.
    RowSet rows =
        MakeRows({{"id"}, {"said \"hi\""}}, {{" 1 ", "  a \"b\"  "}, {std::nullopt, "c"}});
    WritePDFGrid(rows, false, 0, ",", nullptr, *doc);
    auto blocks = Blocks(*doc);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], std::make_pair(std::int32_t{kParagraphGridHeader},
                                        std::string("T* (\"id\",\"said \"\"hi\"\"\") Tj\r\n")));
    EXPECT_EQ(blocks[1].second, "T* (\"1\",\"a \"\"b\"\"\") Tj\r\nT* (\"\",\"c\") Tj\r\n");
    EXPECT_EQ(doc->HeaderLine2(), "");

    auto bare = MakeDoc();
    RowSet people = People();
    // Empty comments and footnote give no block, and the true passed below drops the heading
    // together with its underline, so only title and rows remain.
    const MetaDataRow meta{"People", "", ""};
    WritePDFGrid(people, true, 0, "", &meta, *bare);
    blocks = Blocks(*bare);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].first, kParagraphTitle);
    EXPECT_EQ(blocks[1], std::make_pair(std::int32_t{kParagraphGrid},
                                        std::string("T* (1  Ann         ) Tj\r\n"
                                                    "T* (22 Bartholomew ) Tj\r\n")));
    EXPECT_EQ(bare->HeaderLine1(), "");
}

// Wide lines wrap at 93 characters on A4 and are never cut.
TEST(PDFGrid, LongLinesWrapInsteadOfBeingCut) {
    auto doc = MakeDoc(R"(<doc papersize="A4"/>)");
    // The column is as wide as the longer value, 93, so the row of 92 letters is padded by one
    // blank.
    RowSet rows = MakeRows({{"text"}}, {{std::string(92, 'a')}, {std::string(93, 'b')}});
    WritePDFGrid(rows, true, 10, "", nullptr, *doc);
    // Each line is 93 characters of column and one blank: the blank wraps.
    EXPECT_EQ(Blocks(*doc)[0].second, "T* (" + std::string(92, 'a') + " ) Tj\r\nT* ( ) Tj\r\n" +
                                          "T* (" + std::string(93, 'b') + ") Tj\r\nT* ( ) Tj\r\n");
}

TEST(PDFGrid, FailuresNameTheFieldRecordAndLine) {
    auto doc = MakeDoc();
    // Hebrew (shalom) is refused: the writer does not reorder right-to-left text.
    RowSet rows = MakeRows({{"id"}, {"city"}}, {{"1", "Oslo"}, {"2", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"}});
    // The description names the field, its value, the record number counted from 1 and the whole
    // padded line. The id column is 2 wide because of its heading, hence the two blanks after the
    // 2.
    const PelloraError line = CaughtError([&] { WritePDFGrid(rows, false, 0, "", nullptr, *doc); });
    EXPECT_EQ(line.Number(), kErrorRightToLeft);
    EXPECT_EQ(line.Source(), "Pellora.EXE, Utilities, GetTextGrid");
    EXPECT_EQ(line.Description(),
              "Could not format a line \r\nField name: city\r\nField value: \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\r\n"
              "Record number: 2\r\n"
              "Line: 2  \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \r\nError: The text holds the character U+05E9 "
              "(\xD7\xA9), which is written right to left; PDF documents show text left to right only "
              "and cannot shape or reorder it");

    // A column name it cannot show fails the header line: the name is the field.
    RowSet arabic = MakeRows({{"id"}, {"\xD8\xA7\xD8\xB3\xD9\x85"}, {"n"}}, {{"1", "a", "b"}});
    const PelloraError header = CaughtError([&] { WritePDFGrid(arabic, false, 0, "", nullptr, *doc); });
    EXPECT_EQ(header.Number(), kErrorRightToLeft);
    EXPECT_TRUE(header.Description().starts_with(
        "Could not format a line \r\nField name: \xD8\xA7\xD8\xB3\xD9\x85\r\nField value: \r\nRecord number: "))
        << header.Description();

    RowSet people = People();
    // C3 opens a two-byte UTF-8 sequence whose second byte is absent. The error carries the
    // message of the sizing step, and its field name is empty because no column is involved.
    const MetaDataRow meta{"bad \xC3", "", ""};
    const PelloraError title =
        CaughtError([&] { WritePDFGrid(people, false, 0, "", &meta, *doc); });
    EXPECT_EQ(title.Number(), kErrorNotWindows1252);
    EXPECT_EQ(title.Description(),
              "Could not determine the max field size \r\nField name: \r\nError: Text is not valid UTF-8");
}

std::string PdfToText(const std::filesystem::path& pdf, const std::string& options) {
    const test::CommandResult text =
        RunCommand("pdftotext -layout -enc UTF-8 " + options + " " + ShellQuote(pdf) + " -");
    // A failed run is recorded without stopping the test, since ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(text.ExitCode, 0) << text.Output;
    return text.Output;
}

// Text lines with runs of blanks made one: the layout mode of pdftotext
// places words by position, so it does not keep the exact blanks.
std::string Squeezed(const std::string& line) {
    std::string squeezed;
    for (char c : line) {
        // pdftotext ends a page with a form feed, which getline would leave in front of the next
        // page's first line.
        if (c == '\f') continue;
        // The empty check drops leading blanks too. A run at the end shrinks to one blank, so a
        // single pop_back is enough below.
        if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
        squeezed += c;
    }
    if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::string squeezed = Squeezed(line); !squeezed.empty()) lines.push_back(squeezed);
    return lines;
}

// Two result sets, the second running over three pages; read back by poppler.
TEST(PDFGrid, ReadersGetTheGridBack) {
    for (const char* compress : {"0", "1"}) {
        SCOPED_TRACE(compress);
        auto doc = MakeDoc(std::string(R"(<doc papersize="Letter" compress=")") + compress +
                           R"("><footer><pagenumbers display="center"/></footer></doc>)");
        RowSet first = People();
        const MetaDataRow firstMeta{"Staff", "", "Total: 2"};
        WritePDFGrid(first, false, 0, "", &firstMeta, *doc);
        std::vector<std::vector<std::optional<std::string>>> orderRows;
        // The accent and the parentheses put encoding and escaping into one value. The longest
        // item, for 200 * 7 = 1400, has 11 characters but 12 bytes; the 11 dashes expected below
        // show that widths count characters.
        for (int i = 1; i <= 200; ++i)
            orderRows.push_back({std::to_string(i), "Caf\xC3\xA9 (" + std::to_string(i * 7) + ")"});
        RowSet orders = MakeRows({{"order", ColumnKind::Integer}, {"item"}}, orderRows);
        const MetaDataRow ordersMeta{"Orders", "", ""};
        WritePDFGrid(orders, false, 0, "", &ordersMeta, *doc);
        doc->FinalizeDocument();
        ASSERT_EQ(doc->PageCount(), 3);

        test::TempFolder folder;
        const auto path = folder.Write("Results.pdf", doc->Content());
        // qpdf exits with 0 only if it found neither errors nor warnings.
        const test::CommandResult check = RunCommand("qpdf --check " + ShellQuote(path));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;

        const std::vector<std::string> page1 = NonEmptyLines(PdfToText(path, "-f 1 -l 1"));
        ASSERT_GE(page1.size(), 10u);
        EXPECT_EQ(page1[0], "Staff");
        EXPECT_EQ(page1[1], "id name");
        EXPECT_EQ(page1[2], "-- -----------");
        EXPECT_EQ(page1[3], "1 Ann");
        EXPECT_EQ(page1[4], "22 Bartholomew");
        EXPECT_EQ(page1[5], "Total: 2");
        EXPECT_EQ(page1[6], "Orders");
        EXPECT_EQ(page1[7], "order item");
        EXPECT_EQ(page1[8], "----- -----------");
        EXPECT_EQ(page1[9], "1 Caf\xC3\xA9 (7)");
        EXPECT_EQ(page1.back(), "- Page 1 out of 3 -");

        const std::vector<std::string> page2 = NonEmptyLines(PdfToText(path, "-f 2 -l 2"));
        ASSERT_GE(page2.size(), 4u);
        // A continued page opens with the repeated heading and underline, not with the title.
        EXPECT_EQ(page2[0], "order item");
        EXPECT_EQ(page2[1], "----- -----------");
        EXPECT_EQ(page2.back(), "- Page 2 out of 3 -");

        // Picking the lines with "Caf" drops titles, headings and footers. What is left must be
        // orders 1 to 200 in sequence, so a row lost or doubled at a page break fails the test.
        std::vector<std::string> shown;
        for (const std::string& line : NonEmptyLines(PdfToText(path, "")))
            if (line.find("Caf") != std::string::npos) shown.push_back(line);
        ASSERT_EQ(shown.size(), 200u);
        for (int i = 1; i <= 200; ++i)
            EXPECT_EQ(shown[static_cast<std::size_t>(i - 1)],
                      std::to_string(i) + " Caf\xC3\xA9 (" + std::to_string(i * 7) + ")");
    }
}

TEST(PDFGrid, TwoPageReportRendersAtPaperSize) {
    auto doc = MakeDoc(R"(<doc papersize="A4"><header><datetime display="right"/></header>
        <footer><pagenumbers display="center"/></footer></doc>)");
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (int i = 1; i <= 120; ++i) rows.push_back({std::to_string(i), "item " + std::to_string(i)});
    RowSet rs = MakeRows({{"n", ColumnKind::Integer}, {"description"}}, rows);
    const MetaDataRow meta{"Report", "Two pages", ""};
    WritePDFGrid(rs, false, 0, "", &meta, *doc);
    doc->FinalizeDocument();
    ASSERT_EQ(doc->PageCount(), 2);
    test::TempFolder folder;
    const auto pdf = folder.Write("report.pdf", doc->Content());
    // At 72 dots per inch one pixel is one PDF point, so the picture size equals the paper size.
    // With fewer than ten pages the file names carry a single digit.
    const test::CommandResult render = RunCommand("pdftoppm -r 72 -png " + ShellQuote(pdf) + " " +
                                                  ShellQuote(folder.Path() / "page"));
    ASSERT_EQ(render.ExitCode, 0) << render.Output;
    for (const char* page : {"page-1.png", "page-2.png"}) {
        const std::string png = test::ReadFile(folder.Path() / page);
        ASSERT_GT(png.size(), 24u);
        // The PNG header's width and height: A4 at 72 dots per inch.
        auto be32 = [&](std::size_t at) {
            // PNG stores the high byte first. A plain char may be signed, and a negative one would
            // set the upper bits, hence the casts. The hex bytes 00 00 02 53 give 2 * 256 + 83 =
            // 595.
            return (static_cast<unsigned char>(png[at]) << 24) |
                   (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) |
                   static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(be32(16), 595);
        EXPECT_EQ(be32(20), 842);
    }
}

}  // namespace
}  // namespace pellora
