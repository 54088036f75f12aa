/*
 * Compares exact strings to check how a result becomes plain text: grids of padded columns, grids
 * of quoted values with a separator, and the helpers that measure, quote, cut and join the values.
 * An empty separator selects the padded form, which has to measure its columns before it writes a
 * line; other text selects the quoted form. Trailing blanks and the missing line break at the end
 * are part of the expected text. Two tests pass the same invalid value through both forms, so that
 * the error shows which step met it.
 */
#include "server/format/GridValues.h"
#include "server/format/TextGrid.h"

#include "FormatTestSupport.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

using test::CaughtError;
using test::kNull;
using test::MakeRows;

// Gives columns 2 and 11 wide, the second set by its longest value. Each call builds a new set, so
// no test sees one that another has used.
RowSet People() {
    return MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}}, {{"1", "Ann"}, {"22", "Bartholomew"}});
}

const MetaDataRow kMeta{"Quarterly report", "All regions", "Source: ledger"};

// Each column is followed by one space, the last one too, so every line has 2 + 1 + 11 + 1 = 15
// characters. No line break follows the last line.
TEST(TextGrid, FixedWidthColumnsAreAsWideAsTheirWidestValueOrName) {
    RowSet rows = People();
    EXPECT_EQ(GetTextGrid(rows, false, 0, "", nullptr),
              "id name        \r\n"
              "-- ----------- \r\n"
              "1  Ann         \r\n"
              "22 Bartholomew ");
}

TEST(TextGrid, LongColumnNameSetsTheWidth) {
    RowSet rows = MakeRows({{"description", ColumnKind::Text}}, {{"a"}, {"bc"}});
    EXPECT_EQ(GetTextGrid(rows, false, 0, "", nullptr),
              "description \r\n"
              "----------- \r\n"
              "a           \r\n"
              "bc          ");
}

// The cut counts the whole line, not a column: of 10 characters, "id " takes 3, which leaves 7 for
// the name. The 16 characters of the title stay whole. Title and comments are each followed by a
// blank line, the footnote only by the end of the text.
TEST(TextGrid, WidthCutsGridLinesButNeverTitleCommentsOrFootnote) {
    RowSet rows = People();
    EXPECT_EQ(GetTextGrid(rows, false, 10, "", &kMeta),
              "Quarterly report\r\n\r\n"
              "All regions\r\n\r\n"
              "id name   \r\n"
              "-- -------\r\n"
              "1  Ann    \r\n"
              "22 Barthol\r\n"
              "Source: ledger");
}

// Empty comments and an empty footnote add nothing, not even their line breaks.
TEST(TextGrid, NoHeaderWithTitleGivesTitleBlankLineAndRows) {
    RowSet rows = People();
    const MetaDataRow meta{"Staff", "", ""};
    EXPECT_EQ(GetTextGrid(rows, true, 0, "", &meta),
              "Staff\r\n\r\n"
              "1  Ann         \r\n"
              "22 Bartholomew ");
}

// Values are trimmed first, then inner quotes are doubled and the whole is put in quotes, numbers
// included. NULL gives an empty pair of quotes.
TEST(TextGrid, SeparatedValuesAreQuotedTrimmedAndHaveNoUnderline) {
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"remark", ColumnKind::Text}},
                           {{"1", "  say \"hi\" "}, {"2", kNull}});
    EXPECT_EQ(GetTextGrid(rows, false, 0, ",", nullptr),
              "\"id\",\"remark\"\r\n"
              "\"1\",\"say \"\"hi\"\"\"\r\n"
              "\"2\",\"\"");
    // A longer separator loses only its one final occurrence.
    EXPECT_EQ(GetTextGrid(rows, true, 0, " | ", nullptr), "\"1\" | \"say \"\"hi\"\"\"\r\n\"2\" | \"\"");
}

// The second value counts 5 and sets the column width, so the first, 3 characters once replaced,
// is padded to 5. A CRLF pair gives one space, and a lone CR or LF also gives one.
TEST(TextGrid, LineBreaksInsideValuesShowAsOneSpace) {
    // The width is measured before the replacement: "a\r\nb" counts 4.
    RowSet rows = MakeRows({{"v", ColumnKind::Text}}, {{"a\r\nb"}, {"x\ry\nz"}});
    EXPECT_EQ(GetTextGrid(rows, false, 0, "", nullptr),
              "v     \r\n"
              "----- \r\n"
              "a b   \r\n"
              "x y z ");
    EXPECT_EQ(GetTextGrid(rows, true, 0, ";", nullptr), "\"a b\"\r\n\"x y z\"");
}

// Two bytes need 2 x 2 digits plus 2 for the 0x, which makes the column 6 wide. Empty and NULL
// values stay blank, without a 0x.
TEST(TextGrid, BinaryValuesShowInHexadecimal) {
    RowSet rows = MakeRows({{"bin", ColumnKind::Binary}}, {{std::string("\x0A\xFF", 2)}, {""}, {kNull}});
    EXPECT_EQ(GetTextGrid(rows, false, 0, "", nullptr),
              "bin    \r\n"
              "------ \r\n"
              "0x0AFF \r\n"
              "       \r\n"
              "       ");
}

// The first city has 4 characters in 7 bytes; a width counted in bytes would push the other rows
// three places too far. Cut to 2 characters, it still keeps 4 bytes.
TEST(TextGrid, WidthsCountCharactersNotBytes) {
    RowSet rows = MakeRows({{"city", ColumnKind::Text}, {"n", ColumnKind::Integer}},
                           {{"\xC5\x81\xC3\xB3\x64\xC5\xBA", "1"}, {"Oslo", "2"}, {"Rom", "3"}});
    EXPECT_EQ(GetTextGrid(rows, false, 0, "", nullptr),
              "city n \r\n"
              "---- - \r\n"
              "\xC5\x81\xC3\xB3\x64\xC5\xBA 1 \r\n"
              "Oslo 2 \r\n"
              "Rom  3 ");
    // Cutting never splits a character.
    EXPECT_EQ(GetTextGrid(rows, true, 2, "", nullptr), "\xC5\x81\xC3\xB3\r\nOs\r\nRo");
}

// A width cut bounds the grid and the room it takes, whatever the values
// hold: one huge value once gave every line, and the room reserved for it,
// the width of that value.
TEST(TextGrid, WidthBoundsTheGridAndItsRoomHoweverLongTheValues) {
    struct Case {
        const char* Name;
        const char* Separator;
        std::size_t HugeRows;  // rows from the first whose value is long
        std::size_t ValueBytes;
        int Width;
        const char* FirstRows;
    };
    // With this many rows, lines as wide as the 4 MB value would need about 84 GB, so a grid sized
    // by its values could not go unnoticed.
    const std::size_t rowCount = 20000;
    // In the first case the id column is 5 wide for "20000" plus its space, which leaves 14 of the
    // 20 characters for the note. In the second, the id, its quotes, the comma and the opening
    // quote take 5 of 10, which leaves 5.
    const Case cases[] = {
        {"fixed width, one 4 MB value", "", 1, 4u << 20, 20, "\r\n1     xxxxxxxxxxxxxx\r\n2     short         \r\n"},
        {"separated, every value 1000 bytes", ",", rowCount, 1000, 10, "\r\n\"1\",\"xxxxx\r\n\"2\",\"xxxxx\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RowSet rows;
        rows.AddColumn(Column{"id", ColumnKind::Integer});
        rows.AddColumn(Column{"note", ColumnKind::Text});
        for (std::size_t row = 0; row < rowCount; ++row) {
            rows.AppendValue(std::to_string(row + 1));
            rows.AppendValue(row < c.HugeRows ? std::string(c.ValueBytes, 'x') : std::string("short"));
            rows.EndRow();
        }
        const std::string grid = GetTextGrid(rows, false, c.Width, c.Separator, nullptr);
        // Only the padded form has an underline below the column names.
        const std::size_t headerLines = *c.Separator ? 1 : 2;
        std::size_t lines = 0;
        // Each step skips the two bytes of a line break. The last line has none, so min turns "not
        // found" into the end of the text, and the next start lies beyond it and ends the loop. A
        // line break at the very end would be counted as one more, empty line and fail the width
        // check.
        for (std::size_t start = 0; start <= grid.size(); ++lines) {
            const std::size_t end = std::min(grid.find("\r\n", start), grid.size());
            // ASSERT ends the test at the first wrong line instead of reporting up to 20000 of
            // them.
            ASSERT_EQ(end - start, static_cast<std::size_t>(c.Width)) << "line " << lines;
            start = end + 2;
        }
        EXPECT_EQ(lines, rowCount + headerLines);
        EXPECT_NE(grid.find(c.FirstRows), std::string::npos);
        // Capacity shows the room reserved, not just the room used. The first case needs about 440
        // KB, 20002 lines of 20 characters with their line breaks.
        EXPECT_LT(grid.capacity(), 2 * grid.size());
    }
}

// The padded form measures before it writes, so the bad value is met there. The message names the
// column but no record or line.
TEST(TextGrid, FailureWhileMeasuringNamesTheColumn) {
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}}, {{"1", "Ann"}, {"22", "A\xFF"}});
    const PelloraError error = CaughtError([&] { GetTextGrid(rows, false, 0, "", nullptr); });
    EXPECT_EQ(error.Number(), 50501);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetTextGrid");
    EXPECT_EQ(error.Description(),
              "Could not determine the max field size \r\n"
              "Field name: name\r\n"
              "Error: The value is not valid UTF-8 text");
}

// The same value fails only when its line is written, as this form needs no widths. The message
// shows the line as far as it was built, and the bad byte appears as EF BF BD, the replacement
// character, which keeps the message itself valid UTF-8.
TEST(TextGrid, FailureWhileWritingALineNamesFieldValueRecordAndLine) {
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}}, {{"1", "Ann"}, {"22", "A\xFF"}});
    const PelloraError error = CaughtError([&] { GetTextGrid(rows, false, 0, ",", nullptr); });
    EXPECT_EQ(error.Number(), 50501);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetTextGrid");
    EXPECT_EQ(error.Description(),
              "Could not format a line \r\n"
              "Field name: name\r\n"
              "Field value: A\xEF\xBF\xBD\r\n"
              "Record number: 2\r\n"
              "Line: \"22\",\r\n"
              "Error: The value is not valid UTF-8 text");
}

// The length is passed because a literal with a zero byte would otherwise be cut there. No bytes
// give an empty text, not a bare 0x.
TEST(GridValues, BinaryToHex) {
    EXPECT_EQ(BinaryToHex(std::string("\x0A\xFF", 2)), "0x0AFF");
    EXPECT_EQ(BinaryToHex(std::string("\x00\x10", 2)), "0x0010");
    EXPECT_EQ(BinaryToHex(""), "");
}

// The text value counts 3 characters although it has 5 bytes. At takes the row first, then the
// column, both from 0. Both NULL and an empty binary value have length 0, so the 2 for the 0x is
// added only when there are bytes.
TEST(GridValues, MaxFieldSizeAndValueLength) {
    RowSet rows = MakeRows({{"bin", ColumnKind::LongBinary}, {"txt", ColumnKind::Text}},
                           {{"", "\xC3\xA9t\xC3\xA9"}, {std::string(3, 'x'), kNull}});
    EXPECT_EQ(MaxFieldSize(rows, "bin", ResultFormat::Text), 8u);  // 2 x 3 bytes + 2
    EXPECT_EQ(MaxFieldSize(rows, "bin", ResultFormat::Pdf), 22u);
    EXPECT_EQ(MaxFieldSize(rows, "txt", ResultFormat::Text), 3u);
    EXPECT_EQ(ValueLength(rows.At(1, 1), ColumnKind::Text), 0u);
    EXPECT_EQ(ValueLength(rows.At(0, 0), ColumnKind::LongBinary), 0u);
    EXPECT_EQ(ValueLength(rows.At(1, 0), ColumnKind::LongBinary), 8u);
}

// An empty line adds nothing, not even a line break, so it leaves no gap between its neighbours. A
// width of 0 means no cut, while 5 shortens "first line" to "first".
TEST(GridValues, AppendGridLine) {
    std::string text;
    AppendGridLine(text, "", 0);
    EXPECT_EQ(text, "");
    AppendGridLine(text, "first line", 5);
    AppendGridLine(text, "", 5);
    AppendGridLine(text, "second", 0);
    EXPECT_EQ(text, "first\r\nsecond");
}

// A default Cell is NULL. The replacement text is used only for that; a present value is shown
// according to its kind, so the single byte becomes hex.
TEST(GridValues, CsvQuoteAndNullAsText) {
    EXPECT_EQ(CsvQuote("  a \"b\" "), "\"a \"\"b\"\"\"");
    EXPECT_EQ(CsvQuote("   "), "\"\"");
    EXPECT_EQ(CsvQuote(Cell{}, ColumnKind::Text), "\"\"");
    EXPECT_EQ(NullAsText(Cell{}, ColumnKind::Text, "n/a"), "n/a");
    EXPECT_EQ(NullAsText(Cell{false, "\x01"}, ColumnKind::Binary, "n/a"), "0x01");
}

}  // namespace
}  // namespace pellora
