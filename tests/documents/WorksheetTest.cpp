/*
 * Writes result sets into workbooks, saves them and checks what a separate reader finds in the
 * file. WriteWorksheet fills one sheet per result, and the tests go through Saved or ReadBack,
 * which run a Python script and parse the JSON it prints. Checks therefore cover the stored file
 * and not the state of the Workbook object. Rows and columns count from 1 throughout. Cases that
 * must fail are caught as PelloraError and compared by number and, where it matters, by the place
 * named in the text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "DocumentTestSupport.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/WorksheetGrid.h"
#include "server/query/QueryErrors.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using nlohmann::json;
using test::CaughtError;
using test::MakeRows;
using test::ParseXml;

std::string DefaultXlsXml() {
    return test::ReadFile(std::filesystem::path(PELLORA_SOURCE_DIR) /
                          "install/XLSDefinitions/defaultXLS.xml");
}

// The mode goes to the script unquoted, so "tail 3" arrives as two arguments. EXPECT is used
// because ASSERT cannot return from a function with a result; if the script fails and prints no
// JSON, the parse throws and ends the test.
json ReadBack(const std::filesystem::path& workbook, const std::string& mode = "") {
    const test::CommandResult read =
        test::RunCommand("/usr/bin/python3 " +
                         test::ShellQuote(std::filesystem::path(PELLORA_SOURCE_DIR) /
                                          "tests/documents/read_workbook.py") +
                         " " + test::ShellQuote(workbook) + " " + mode);
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    return json::parse(read.Output);
}

// The file name is fixed and SaveAs refuses an existing file, so call this once per folder.
json Saved(Workbook& workbook, const test::TempFolder& folder) {
    const auto path = folder.Path() / "Results.xlsx";
    workbook.SaveAs(path);
    return ReadBack(path);
}

// The result points into the given sheet, so the parsed book must outlive it. A cell that was not
// stored gives nullptr, which callers use to tell a missing cell from an empty one.
const json* CellAt(const json& sheet, int row, int column) {
    for (const json& cell : sheet["cells"])
        if (cell["row"] == row && cell["column"] == column) return &cell;
    return nullptr;
}

std::string ValueAt(const json& sheet, int row, int column) {
    const json* cell = CellAt(sheet, row, column);
    return cell ? (*cell)["value"].get<std::string>() : "<none>";
}

TEST(Worksheet, FirstResultACountLeavesTheFirstSheetEmpty) {
    test::TempFolder folder;
    Workbook workbook;
    RowSet rows = MakeRows({{"n"}}, {{"1"}});
    // Result 2 is the first one written here. Sheet positions follow the result number, so the
    // untouched first sheet keeps its default name and the data goes to the second.
    WriteWorksheet(rows, false, workbook, 2, ParseXml(DefaultXlsXml()), nullptr);
    const json book = Saved(workbook, folder);
    ASSERT_EQ(book["sheets"].size(), 2u);
    EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
    EXPECT_TRUE(book["sheets"][0]["cells"].empty());
    EXPECT_EQ(book["sheets"][1]["name"], "Query 2");
    EXPECT_EQ(ValueAt(book["sheets"][1], 1, 1), "n");
    EXPECT_EQ(ValueAt(book["sheets"][1], 2, 1), "1");
}

TEST(Worksheet, NamesFromTitles) {
    // Characters that a sheet name may not hold each become one blank, so ": " turns into two
    // blanks. The cut comes after 31 characters, in the middle of "draft".
    const MetaDataRow slash{"Sales/returns by region: Q1 [draft] 2024", "", ""};
    EXPECT_EQ(WorksheetName(&slash, 3), "Sales returns by region  Q1  dr");
    EXPECT_EQ(WorksheetName(&slash, 3).size(), 31u);
    // The limit counts characters, not bytes: the two-byte U+00DC plus 30 times x is 31 characters
    // in 32 bytes. A cut by bytes would drop one x too many.
    const MetaDataRow wide{std::string("\xC3\x9C") + std::string(40, 'x'), "", ""};
    EXPECT_EQ(WorksheetName(&wide, 1), "\xC3\x9C" + std::string(30, 'x'));
    const MetaDataRow quoted{"'Quoted'", "", ""};
    EXPECT_EQ(WorksheetName(&quoted, 1), " Quoted ");
    // Only the title names a sheet. With an empty title the comments are not used instead, and the
    // name falls back to the result number.
    const MetaDataRow none{"", "x", ""};
    EXPECT_EQ(WorksheetName(&none, 4), "Query 4");
    EXPECT_EQ(WorksheetName(nullptr, 5), "Query 5");
}

// Two titles equal in their first 31 characters cannot both name a sheet: the
// second fails and the workbook still saves with what it had.
TEST(Worksheet, CollidingNamesFailWithoutSpoilingTheWorkbook) {
    test::TempFolder folder;
    Workbook workbook;
    const pugi::xml_document xDef = ParseXml(DefaultXlsXml());
    RowSet first = MakeRows({{"a"}}, {{"1"}});
    // The titles differ only behind character 31, so both are cut to the same 31 letters.
    const MetaDataRow title{std::string(31, 'T') + " one", "", ""};
    WriteWorksheet(first, false, workbook, 1, xDef, &title);
    RowSet second = MakeRows({{"b"}}, {{"2"}});
    const MetaDataRow same{std::string(31, 'T') + " two", "", ""};
    const PelloraError error =
        CaughtError([&] { WriteWorksheet(second, false, workbook, 2, xDef, &same); });
    EXPECT_EQ(error.Number(), kErrorWorkbook);
    EXPECT_NE(error.Description().find("Could not add the worksheet " + std::string(31, 'T')),
              std::string::npos);
    const json book = Saved(workbook, folder);
    // The first result took over the sheet that a new workbook starts with, and the refused one
    // left no empty sheet behind.
    ASSERT_EQ(book["sheets"].size(), 1u);
    EXPECT_EQ(book["sheets"][0]["name"], std::string(31, 'T'));
}

TEST(Worksheet, LayoutValuesAndLooks) {
    test::TempFolder folder;
    Workbook workbook;
    const pugi::xml_document xDef = ParseXml(
        R"(<xls><format titlecolor="\red0\green0\blue255" gridheaderbackgroundcolor="\red200\green200\blue200"
             griddetailitalic="1" griddetailfontname="Courier New" griddetailfontsize="9.5"
             commentsfontsize="10.5" footnotebold="1" righttoleft="1"/></xls>)");
    // As hex text this would be 2 + 600 * 2 = 1202 characters. The cell is cut to 1024, which
    // leaves the 0x prefix and the digits of 511 bytes.
    const std::string bytes(600, '\xAB');
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name"}, {"blob", ColumnKind::Binary}},
                           {{"42", "  Ann  ", bytes}, {"7", std::nullopt, std::nullopt}});
    const MetaDataRow meta{"Staff", "All of them", "Source: HR"};
    WriteWorksheet(rows, false, workbook, 1, xDef, &meta);
    const json book = Saved(workbook, folder);
    const json& sheet = book["sheets"][0];
    EXPECT_EQ(sheet["name"], "Staff");
    EXPECT_TRUE(sheet["rightToLeft"]);

    // One blank row separates the blocks: title in row 1, comments in 3, header in 5, data in 6
    // and 7, footnote in 9. Bold, size 12 and Arial are defaults, since the definition gives the
    // title only a colour. In the stored colour the leading FF is the alpha part, followed by red,
    // green and blue.
    const json* title = CellAt(sheet, 1, 1);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ((*title)["value"], "Staff");
    EXPECT_TRUE((*title)["bold"]);
    EXPECT_EQ((*title)["size"], 12);
    EXPECT_EQ((*title)["font"], "Arial");
    EXPECT_EQ((*title)["color"], "FF0000FF");
    EXPECT_TRUE((*title)["fill"].is_null());

    EXPECT_EQ(ValueAt(sheet, 3, 1), "All of them");
    EXPECT_EQ((*CellAt(sheet, 3, 1))["size"], 10);  // 10.5 halves to even
    EXPECT_EQ(ValueAt(sheet, 5, 1), "id");
    EXPECT_EQ(ValueAt(sheet, 5, 3), "blob");
    EXPECT_TRUE((*CellAt(sheet, 5, 2))["bold"]);
    EXPECT_EQ((*CellAt(sheet, 5, 2))["fill"], "FFC8C8C8");

    const json* number = CellAt(sheet, 6, 1);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ((*number)["value"], "42");
    // A value from an Integer column is stored as text too, so its digits stay as the database
    // gave them.
    EXPECT_EQ((*number)["type"], "str");
    EXPECT_TRUE((*number)["italic"]);
    EXPECT_EQ((*number)["font"], "Courier New");
    EXPECT_EQ((*number)["size"], 10);  // 9.5 halves to even
    EXPECT_TRUE((*number)["fill"].is_null());
    // Blanks around a value are trimmed before it is stored.
    EXPECT_EQ(ValueAt(sheet, 6, 2), "Ann");
    const std::string hex = ValueAt(sheet, 6, 3);
    EXPECT_EQ(hex.size(), 1024u);
    EXPECT_EQ(hex.substr(0, 6), "0xABAB");
    EXPECT_EQ(ValueAt(sheet, 7, 1), "7");
    // A null value writes no cell at all, not an empty one.
    EXPECT_EQ(CellAt(sheet, 7, 2), nullptr);
    EXPECT_EQ(ValueAt(sheet, 9, 1), "Source: HR");
    EXPECT_TRUE((*CellAt(sheet, 9, 1))["bold"]);
    EXPECT_EQ(CellAt(sheet, 8, 1), nullptr);
}

TEST(Worksheet, NoHeaderStartsWithData) {
    test::TempFolder folder;
    Workbook workbook;
    const pugi::xml_document xDef = ParseXml(DefaultXlsXml());
    RowSet rows = MakeRows({{"a"}, {"b"}}, {{"1", "2"}});
    WriteWorksheet(rows, true, workbook, 1, xDef, nullptr);
    RowSet more = MakeRows({{"c"}}, {{"3"}});
    // Without a title the comments move up to row 1, and header and data follow in rows 3 and 4,
    // so a missing block leaves no gap.
    const MetaDataRow comments{"", "Note", ""};
    WriteWorksheet(more, false, workbook, 2, xDef, &comments);
    const json book = Saved(workbook, folder);
    EXPECT_EQ(book["sheets"][0]["name"], "Query 1");
    EXPECT_FALSE(book["sheets"][0]["rightToLeft"]);
    EXPECT_EQ(ValueAt(book["sheets"][0], 1, 1), "1");
    EXPECT_EQ(ValueAt(book["sheets"][0], 1, 2), "2");
    EXPECT_EQ(book["sheets"][1]["name"], "Query 2");
    EXPECT_EQ(ValueAt(book["sheets"][1], 1, 1), "Note");
    EXPECT_EQ(ValueAt(book["sheets"][1], 3, 1), "c");
    EXPECT_EQ(ValueAt(book["sheets"][1], 4, 1), "3");
}

TEST(Worksheet, BadLooksAndTextFail) {
    Workbook workbook;
    RowSet rows = MakeRows({{"a"}}, {{"1"}});
    EXPECT_EQ(CaughtError([&] {
                  WriteWorksheet(rows, false, workbook, 1,
                                 ParseXml(R"(<xls><format titlecolor="\red999"/></xls>)"), nullptr);
              }).Number(),
              kErrorBadColor);
    // The size is refused although this result has no footnote: the looks are checked whether or
    // not their block is written. Each attempt uses a new result number, which keeps the fallback
    // sheet names from colliding.
    EXPECT_EQ(CaughtError([&] {
                  WriteWorksheet(rows, false, workbook, 2,
                                 ParseXml(R"(<xls><format footnotefontsize="0"/></xls>)"), nullptr);
              }).Number(),
              kErrorInvalidNumber);
    // 40000 characters exceed the 32767 that an xlsx cell can hold. The error names row 2 because
    // the header fills row 1.
    RowSet tooLong = MakeRows({{"a"}}, {{std::string(40000, 'x')}});
    const PelloraError error = CaughtError(
        [&] { WriteWorksheet(tooLong, false, workbook, 3, ParseXml(DefaultXlsXml()), nullptr); });
    EXPECT_EQ(error.Number(), kErrorWorkbook);
    EXPECT_NE(error.Description().find("row 2, column 1"), std::string::npos);
}

TEST(Worksheet, SavingNeverReplacesAFile) {
    test::TempFolder folder;
    const auto existing = folder.Write("Results.xlsx", "keep");
    Workbook workbook;
    EXPECT_THROW(workbook.SaveAs(existing), std::system_error);
    EXPECT_EQ(test::ReadFile(existing), "keep");
    // A refused save must not leave its intermediate file behind either. The workbook stays
    // usable, as the save under another name shows.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "Results.xlsx.partial"));
    workbook.SaveAs(folder.Path() / "Other.xlsx");
    EXPECT_EQ(ReadBack(folder.Path() / "Other.xlsx")["sheets"][0]["name"], "Sheet1");
}

// More rows than the format holds: the rows up to the limit, the limit text
// after the last column, the footnote below it.
TEST(Worksheet, RowLimitOfTheFormat) {
    test::TempFolder folder;
    Workbook workbook;
    RowSet rows;
    for (const char* name : {"a", "b"}) {
        Column column;
        column.Name = name;
        rows.AddColumn(column);
    }
    // Values are appended cell by cell, so each EndRow has to follow exactly one value per column.
    // With the header on top, this is more than the sheet can take.
    for (std::uint32_t i = 1; i <= Workbook::kMaxRows; ++i) {
        rows.AppendValue(std::to_string(i));
        rows.AppendValue("x");
        rows.EndRow();
    }
    const MetaDataRow meta{"", "", "The end"};
    WriteWorksheet(rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
    const auto path = folder.Path() / "Results.xlsx";
    workbook.SaveAs(path);
    // Only the last three rows are read back, which avoids building JSON for more than a million.
    const json tail = ReadBack(path, "tail 3");
    ASSERT_EQ(tail["rows"].size(), 3u);
    // The header fills row 1, so value i stands in row i + 1 and 1048572 is the last one written.
    // The limit text follows in column C, the first behind the two data columns, and is alone in
    // its row. The footnote comes directly below, without the usual blank row.
    EXPECT_EQ(tail["rows"][0]["row"], 1048573);
    EXPECT_EQ(tail["rows"][0]["cells"]["A1048573"], "1048572");
    EXPECT_EQ(tail["rows"][1]["row"], 1048574);
    EXPECT_EQ(tail["rows"][1]["cells"]["C1048574"], kRowLimitText);
    EXPECT_EQ(tail["rows"][1]["cells"].size(), 1u);
    EXPECT_EQ(tail["rows"][2]["row"], 1048575);
    EXPECT_EQ(tail["rows"][2]["cells"]["A1048575"], "The end");
}

}  // namespace
}  // namespace pellora
