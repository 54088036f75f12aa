/*
 * Checks how WriteWorksheet lays a RowSet out in a Workbook, by saving the workbook and reading
 * the file back through a Python script that returns JSON. A typical test builds rows, parses a
 * definition, writes one worksheet per result, saves into its own temporary folder and compares
 * cells by row and column, counted from 1. The expected addresses rest on one layout: title,
 * comments, header with data, footnote, with a blank row between the blocks that are present. The
 * chart tests add metadata parsed from a query comment, and one of them converts the file to PDF
 * to see the chart drawn.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "DocumentTestSupport.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/WorksheetGrid.h"
#include "server/results/ResultErrors.h"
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

// Runs read_workbook.py on a saved workbook and parses what it prints. The path is quoted for the
// shell but mode is not, so "tail 3" arrives as two arguments; pass fixed text there.
json ReadBack(const std::filesystem::path& workbook, const std::string& mode = "") {
    const test::CommandResult read =
        test::RunCommand("/usr/bin/python3 " +
                         test::ShellQuote(std::filesystem::path(PELLORA_SOURCE_DIR) /
                                          "tests/documents/read_workbook.py") +
                         " " + test::ShellQuote(workbook) + " " + mode);
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    return json::parse(read.Output);
}

// The file name is fixed and SaveAs refuses an existing file, so call this once per TempFolder.
json Saved(Workbook& workbook, const test::TempFolder& folder) {
    const auto path = folder.Path() / "Results.xlsx";
    workbook.SaveAs(path);
    return ReadBack(path);
}

// The pointer leads into the sheet passed in, so that JSON value has to outlive it. nullptr means
// that no cell is listed there, which is how the tests recognise a NULL value or a blank row.
const json* CellAt(const json& sheet, int row, int column) {
    for (const json& cell : sheet["cells"])
        if (cell["row"] == row && cell["column"] == column) return &cell;
    return nullptr;
}

std::string ValueAt(const json& sheet, int row, int column) {
    const json* cell = CellAt(sheet, row, column);
    return cell ? (*cell)["value"].get<std::string>() : "<none>";
}

// Result 2 is the first one written here, as when result 1 was a row count. It gets a sheet after
// "Sheet1", which stays empty, so a sheet's position still matches its result number.
TEST(Worksheet, FirstResultACountLeavesTheFirstSheetEmpty) {
    test::TempFolder folder;
    Workbook workbook;
    RowSet rows = MakeRows({{"n"}}, {{"1"}});
    WriteWorksheet(rows, false, workbook, 2, ParseXml(DefaultXlsXml()), nullptr);
    const json book = Saved(workbook, folder);
    ASSERT_EQ(book["sheets"].size(), 2u);
    EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
    EXPECT_TRUE(book["sheets"][0]["cells"].empty());
    EXPECT_EQ(book["sheets"][1]["name"], "Query 2");
    EXPECT_EQ(ValueAt(book["sheets"][1], 1, 1), "n");
    EXPECT_EQ(ValueAt(book["sheets"][1], 2, 1), "1");
}

// MetaDataRow holds title, comments and footnote in that order. Characters that a sheet name may
// not hold become spaces, then the title is cut to 31 characters; without a title the result
// number makes the name.
TEST(Worksheet, NamesFromTitles) {
    const MetaDataRow slash{"Sales/returns by region: Q1 [draft] 2024", "", ""};
    // Slash, colon and brackets become one space each: 23 characters up to "region", two spaces,
    // "Q1", two spaces and "dr" make 31.
    EXPECT_EQ(WorksheetName(&slash, 3), "Sales returns by region  Q1  dr");
    EXPECT_EQ(WorksheetName(&slash, 3).size(), 31u);
    // The limit counts characters, not bytes: the first letter takes two bytes in UTF-8, so the 31
    // characters kept here are 32 bytes.
    const MetaDataRow wide{std::string("\xC3\x9C") + std::string(40, 'x'), "", ""};
    EXPECT_EQ(WorksheetName(&wide, 1), "\xC3\x9C" + std::string(30, 'x'));
    const MetaDataRow quoted{"'Quoted'", "", ""};
    EXPECT_EQ(WorksheetName(&quoted, 1), " Quoted ");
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
    const MetaDataRow title{std::string(31, 'T') + " one", "", ""};
    WriteWorksheet(first, false, workbook, 1, xDef, &title);
    RowSet second = MakeRows({{"b"}}, {{"2"}});
    const MetaDataRow same{std::string(31, 'T') + " two", "", ""};
    const PelloraError error =
        CaughtError([&] { WriteWorksheet(second, false, workbook, 2, xDef, &same); });
    EXPECT_EQ(error.Number(), kErrorWorkbook);
    EXPECT_NE(error.Description().find("Could not add the worksheet " + std::string(31, 'T')),
              std::string::npos);
    // Result 1 took over the first sheet, so a single sheet shows that the failed call added none.
    const json book = Saved(workbook, folder);
    ASSERT_EQ(book["sheets"].size(), 1u);
    EXPECT_EQ(book["sheets"][0]["name"], std::string(31, 'T'));
}

TEST(Worksheet, LayoutValuesAndLooks) {
    test::TempFolder folder;
    Workbook workbook;
    // An inline definition sets the looks under test; what it leaves out shows the defaults. It
    // has no numericcells attribute, and the Integer column is written as text.
    const pugi::xml_document xDef = ParseXml(
        R"(<xls><format titlecolor="\red0\green0\blue255" gridheaderbackgroundcolor="\red200\green200\blue200"
             griddetailitalic="1" griddetailfontname="Courier New" griddetailfontsize="9.5"
             commentsfontsize="10.5" footnotebold="1" righttoleft="1"/></xls>)");
    // As hex with its 0x prefix this would need 2 + 1200 characters. The cell is cut to 1024,
    // which leaves the prefix and 511 bytes.
    const std::string bytes(600, '\xAB');
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name"}, {"blob", ColumnKind::Binary}},
                           {{"42", "  Ann  ", bytes}, {"7", std::nullopt, std::nullopt}});
    // With all three texts the title is in row 1, comments in 3, header in 5, data in 6 and 7,
    // footnote in 9; rows 2, 4 and 8 stay blank.
    const MetaDataRow meta{"Staff", "All of them", "Source: HR"};
    WriteWorksheet(rows, false, workbook, 1, xDef, &meta);
    const json book = Saved(workbook, folder);
    const json& sheet = book["sheets"][0];
    EXPECT_EQ(sheet["name"], "Staff");
    EXPECT_TRUE(sheet["rightToLeft"]);

    const json* title = CellAt(sheet, 1, 1);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ((*title)["value"], "Staff");
    // Bold, size 12 and Arial are not in the definition above, so they are defaults. The colour,
    // which is, reads back as alpha, red, green, blue.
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
    EXPECT_EQ((*number)["type"], "str");
    EXPECT_TRUE((*number)["italic"]);
    EXPECT_EQ((*number)["font"], "Courier New");
    EXPECT_EQ((*number)["size"], 10);  // 9.5 halves to even
    EXPECT_TRUE((*number)["fill"].is_null());
    EXPECT_EQ(ValueAt(sheet, 6, 2), "Ann");
    const std::string hex = ValueAt(sheet, 6, 3);
    EXPECT_EQ(hex.size(), 1024u);
    EXPECT_EQ(hex.substr(0, 6), "0xABAB");
    EXPECT_EQ(ValueAt(sheet, 7, 1), "7");
    EXPECT_EQ(CellAt(sheet, 7, 2), nullptr);
    EXPECT_EQ(ValueAt(sheet, 9, 1), "Source: HR");
    EXPECT_TRUE((*CellAt(sheet, 9, 1))["bold"]);
    EXPECT_EQ(CellAt(sheet, 8, 1), nullptr);
}

// Without header and texts the data begins in row 1. In the second sheet the comments take row 1
// and the header follows in row 3; the empty title leaves the name "Query 2".
TEST(Worksheet, NoHeaderStartsWithData) {
    test::TempFolder folder;
    Workbook workbook;
    const pugi::xml_document xDef = ParseXml(DefaultXlsXml());
    RowSet rows = MakeRows({{"a"}, {"b"}}, {{"1", "2"}});
    WriteWorksheet(rows, true, workbook, 1, xDef, nullptr);
    RowSet more = MakeRows({{"c"}}, {{"3"}});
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

// The calls use different result numbers, so a clash of sheet names cannot be what fails. The
// first two fail on the definition: a colour part above 255 and a font size of 0.
TEST(Worksheet, BadLooksAndTextFail) {
    Workbook workbook;
    RowSet rows = MakeRows({{"a"}}, {{"1"}});
    EXPECT_EQ(CaughtError([&] {
                  WriteWorksheet(rows, false, workbook, 1,
                                 ParseXml(R"(<xls><format titlecolor="\red999"/></xls>)"), nullptr);
              }).Number(),
              kErrorBadColor);
    EXPECT_EQ(CaughtError([&] {
                  WriteWorksheet(rows, false, workbook, 2,
                                 ParseXml(R"(<xls><format footnotefontsize="0"/></xls>)"), nullptr);
              }).Number(),
              kErrorInvalidNumber);
    // A cell of this format holds at most 32767 characters. The message counts sheet rows: the
    // header is row 1, so the long value stands in row 2.
    RowSet tooLong = MakeRows({{"a"}}, {{std::string(40000, 'x')}});
    const PelloraError error = CaughtError(
        [&] { WriteWorksheet(tooLong, false, workbook, 3, ParseXml(DefaultXlsXml()), nullptr); });
    EXPECT_EQ(error.Number(), kErrorWorkbook);
    EXPECT_NE(error.Description().find("row 2, column 1"), std::string::npos);
}

// A refused save must leave the existing file as it was and no .partial file beside it. The
// workbook stays usable, as the second SaveAs shows.
TEST(Worksheet, SavingNeverReplacesAFile) {
    test::TempFolder folder;
    const auto existing = folder.Write("Results.xlsx", "keep");
    Workbook workbook;
    EXPECT_THROW(workbook.SaveAs(existing), std::system_error);
    EXPECT_EQ(test::ReadFile(existing), "keep");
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
    // As many data rows as a sheet has rows in all; the header takes one, so they cannot all fit.
    // Column a holds the row's own number, which shows where the data was cut off.
    for (std::uint32_t i = 1; i <= Workbook::kMaxRows; ++i) {
        rows.AppendValue(std::to_string(i));
        rows.AppendValue("x");
        rows.EndRow();
    }
    const MetaDataRow meta{"", "", "The end"};
    WriteWorksheet(rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
    const auto path = folder.Path() / "Results.xlsx";
    workbook.SaveAs(path);
    const json tail = ReadBack(path, "tail 3");
    ASSERT_EQ(tail["rows"].size(), 3u);
    EXPECT_EQ(tail["rows"][0]["row"], 1048573);
    // The header is row 1, so sheet row 1048573 holds data row 1048572. The next row has the limit
    // text and no data, in C because the table fills A and B.
    EXPECT_EQ(tail["rows"][0]["cells"]["A1048573"], "1048572");
    EXPECT_EQ(tail["rows"][1]["row"], 1048574);
    EXPECT_EQ(tail["rows"][1]["cells"]["C1048574"], kRowLimitText);
    EXPECT_EQ(tail["rows"][1]["cells"].size(), 1u);
    EXPECT_EQ(tail["rows"][2]["row"], 1048575);
    EXPECT_EQ(tail["rows"][2]["cells"]["A1048575"], "The end");
}


// A native chart: the spreadsheet program draws it from the cells, so its
// series must name the right ranges and those cells must hold numbers.
RowSet SalesRows() {
    // The tests rely on this mix: a text column for categories, two numeric kinds, a NULL in one
    // of them, and Note, which is text by kind although its first value is "12".
    return MakeRows({{"Region"}, {"Sales", ColumnKind::Decimal}, {"Cost", ColumnKind::Integer}, {"Note"}},
                    {{"North", "1200.50", "800", "12"}, {"South", "950", std::nullopt, "x"}, {"East", "1800", "1000", "y"}});
}

// Sends the chart element through the real parser of query comments; the fixed title becomes the
// sheet name. The row is copied because the parsed result is a temporary.
MetaDataRow Charted(const std::string& element) {
    MetaDataRow meta = ParseQueryMetaData("/*<title>Sales by region</title>" + element + "*/ select 1").Rows()[0];
    return meta;
}

TEST(WorksheetChart, SeriesNameTheRangesOfNumericCells) {
    test::TempFolder folder;
    Workbook workbook;
    RowSet rows = SalesRows();
    const MetaDataRow meta = Charted("<chart type='column' y='sales,COST' title='By region'/>");
    WriteWorksheet(rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
    const json book = Saved(workbook, folder);
    const json& sheet = book["sheets"][0];
    ASSERT_EQ(sheet["charts"].size(), 1u) << sheet;
    const json& chart = sheet["charts"][0];
    EXPECT_EQ(chart["kind"], "BarChart:col");
    ASSERT_EQ(chart["series"].size(), 2u);
    // Title in row 1, header in row 3, data in rows 4 to 6: Sales runs from B4 to B6 and takes its
    // name from B3. The requested "sales" and "COST" match the columns despite their case.
    EXPECT_EQ(chart["series"][0]["values"], "'Sales by region'!$B$4:$B$6");
    EXPECT_EQ(chart["series"][0]["categories"], "'Sales by region'!$A$4:$A$6");
    EXPECT_EQ(chart["series"][0]["name"], "'Sales by region'!$B$3");
    EXPECT_EQ(chart["series"][1]["values"], "'Sales by region'!$C$4:$C$6");
    EXPECT_EQ(chart["row"], 3);
    EXPECT_EQ(chart["column"], 6);  // one column clear of the table
    // The chart's columns are numbers; the rest stays text, as without a chart.
    EXPECT_EQ((*CellAt(sheet, 4, 2))["value"], 1200.5);
    EXPECT_EQ((*CellAt(sheet, 6, 3))["value"], 1000);
    EXPECT_EQ(CellAt(sheet, 5, 3), nullptr);  // NULL: an empty cell
    EXPECT_EQ((*CellAt(sheet, 4, 4))["value"], "12");
    // Column widths are not fitted, since the installed definition has numericcells="0"; the chart
    // turned just its own columns into numbers.
    EXPECT_TRUE(sheet["widths"].empty());
}

// No columns are named here, so the numeric kinds are chosen: Sales and Cost, but not Note. With
// the header off there is no cell to take a series name from, and the data moves up to rows 3 to
// 5.
TEST(WorksheetChart, EachTypeIsTheSpreadsheetsOwn) {
    const std::pair<const char*, const char*> types[] = {
        {"bar", "BarChart:bar"}, {"column", "BarChart:col"}, {"line", "LineChart"},
        {"area", "AreaChart"},   {"pie", "PieChart"}};
    for (const auto& [type, kind] : types) {
        SCOPED_TRACE(type);
        test::TempFolder folder;
        Workbook workbook;
        RowSet rows = SalesRows();
        const MetaDataRow meta = Charted(std::string("<chart type='") + type + "'/>");
        WriteWorksheet(rows, true, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
        // Taken by value, because Saved returns a temporary and a reference into it would dangle.
        const json sheet = Saved(workbook, folder)["sheets"][0];
        ASSERT_EQ(sheet["charts"].size(), 1u);
        EXPECT_EQ(sheet["charts"][0]["kind"], kind);
        // Without a header the names are the columns' own; a pie draws its first numeric column.
        EXPECT_EQ(sheet["charts"][0]["series"][0]["name"], "Sales");
        EXPECT_EQ(sheet["charts"][0]["series"][0]["values"], "'Sales by region'!$B$3:$B$5");
        EXPECT_EQ(sheet["charts"][0]["series"].size(), std::string(type) == "pie" ? 1u : 2u);
    }
}

// The message must name the offending column, value or count, not just carry the error number. The
// cases share one title and hence one sheet name, so each gets a new workbook.
TEST(WorksheetChart, ChartsTheRowsCannotFeedAreRefused) {
    struct Case {
        std::string element;
        RowSet rows;
        const char* says;
    };
    std::vector<std::vector<std::optional<std::string>>> many;
    for (int i = 0; i <= 500; ++i) many.push_back({std::to_string(i), "1"});
    std::vector<Case> cases;
    cases.push_back({"<chart type='bar' x='Country'/>", SalesRows(), "names a column \"Country\" in attribute x"});
    cases.push_back({"<chart type='bar' y='Note'/>", SalesRows(), "names column \"Note\" in attribute y, which holds no numbers."});
    // The message counts data rows: this is row 1 of the data, although it would be row 4 of the
    // sheet.
    cases.push_back({"<chart type='line'/>", MakeRows({{"k"}, {"v", ColumnKind::Float}}, {{"a", "n/a"}}),
                     "reads \"n/a\" in row 1 of column \"v\" (attribute y), not a number."});
    cases.push_back({"<chart type='line'/>", MakeRows({{"k"}, {"v", ColumnKind::Integer}}, many),
                     "is a line of 501 rows; it shows at most 500 categories."});
    for (Case& c : cases) {
        SCOPED_TRACE(c.element);
        Workbook workbook;
        const MetaDataRow meta = Charted(c.element);
        const PelloraError error =
            CaughtError([&] { WriteWorksheet(c.rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta); });
        EXPECT_EQ(error.Number(), kErrorChartData);
        EXPECT_NE(error.Description().find(c.says), std::string::npos) << error.Description();
    }
}

TEST(WorksheetChart, NumericCellsTurnNumbersAndDatesIntoTheirTypes) {
    std::string xml = DefaultXlsXml();
    // Switches the setting on in the installed text; 16 is the length of the needle. If the text
    // is not found the test stops here, as replace would throw on npos.
    const std::size_t off = xml.find("numericcells=\"0\"");
    ASSERT_NE(off, std::string::npos);
    xml.replace(off, 16, "numericcells=\"1\"");
    test::TempFolder folder;
    Workbook workbook;
    // The values that do not fit are text in place of a date, a thirteenth month, and 19 digits,
    // more than a double keeps exactly.
    RowSet rows = MakeRows({{"n", ColumnKind::Integer}, {"d", ColumnKind::Date}, {"t", ColumnKind::DateTime},
                            {"wide name", ColumnKind::Decimal}, {"text"}},
                           {{"42", "2024-02-29", "2024-03-01 13:45:30.5", "1234567890123456789", "007"},
                            {"-1.5e3", "not a date", "2024-13-01 00:00:00", "12.25", "x"}});
    WriteWorksheet(rows, false, workbook, 1, ParseXml(xml), nullptr);
    const json sheet = Saved(workbook, folder)["sheets"][0];
    EXPECT_EQ((*CellAt(sheet, 2, 1))["value"], 42);
    EXPECT_EQ((*CellAt(sheet, 3, 1))["value"], -1500);
    EXPECT_EQ((*CellAt(sheet, 2, 2))["value"], "2024-02-29T00:00:00");
    EXPECT_EQ((*CellAt(sheet, 2, 2))["type"], "datetime");
    EXPECT_EQ((*CellAt(sheet, 2, 3))["value"], "2024-03-01T13:45:30.500000");
    // What a type cannot hold exactly, or at all, stays text: nothing is lost.
    EXPECT_EQ((*CellAt(sheet, 2, 4))["value"], "1234567890123456789");
    EXPECT_EQ((*CellAt(sheet, 3, 2))["value"], "not a date");
    EXPECT_EQ((*CellAt(sheet, 3, 3))["value"], "2024-13-01 00:00:00");
    EXPECT_EQ((*CellAt(sheet, 3, 4))["value"], 12.25);
    EXPECT_EQ((*CellAt(sheet, 2, 5))["value"], "007");
    // Fitted: the longest text of each column and two characters more (the
    // file adds the font's padding to each).
    EXPECT_NEAR(sheet["widths"]["D"].get<double>(), 19 + 2, 1);
    EXPECT_NEAR(sheet["widths"]["E"].get<double>(), 4 + 2, 1);
    EXPECT_LT(sheet["widths"]["E"].get<double>(), sheet["widths"]["C"].get<double>());
}

// Needs soffice, pdftoppm and python3 on the path. Two workbooks with the same cells are
// converted, one without a chart, and coloured pixels on the first page tell whether the chart was
// drawn.
TEST(WorksheetChart, LibreOfficeDrawsTheChartWhenConvertingToPdf) {
    test::TempFolder folder;
    const auto path = folder.Path() / "Results.xlsx";
    {
        Workbook workbook;
        RowSet rows = SalesRows();
        const MetaDataRow meta = Charted("<chart type='column' width='400' height='300'/>");
        WriteWorksheet(rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
        workbook.SaveAs(path);
    }
    // The same cells without the chart, to tell the chart's colour from the table's.
    const auto plainPath = folder.Path() / "Plain.xlsx";
    {
        Workbook workbook;
        RowSet rows = SalesRows();
        const MetaDataRow meta{"Sales by region", "", ""};
        WriteWorksheet(rows, false, workbook, 1, ParseXml(DefaultXlsXml()), &meta);
        workbook.SaveAs(plainPath);
    }
    std::filesystem::create_directories(folder.Path() / "out");
    // A profile folder of its own keeps this run apart from a LibreOffice already open under the
    // same user.
    const test::CommandResult convert = test::RunCommand(
        "soffice -env:UserInstallation=file://" + (folder.Path() / "profile").string() +
        " --headless --convert-to pdf --outdir " + test::ShellQuote(folder.Path() / "out") + " " +
        test::ShellQuote(path) + " " + test::ShellQuote(plainPath));
    ASSERT_EQ(convert.ExitCode, 0) << convert.Output;
    // Coloured pixels of the first page (grey text and lines have none).
    auto colouredPixels = [&](const std::string& name) {
        const auto stem = folder.Path() / "out" / name;
        // Renders page 1 at 50 dpi and decodes the PNG in plain Python. The IDAT data is unpacked
        // and row filters 1 to 4 are undone, since a filtered row holds differences, not colours.
        // A pixel counts as coloured when the largest and smallest of red, green and blue differ
        // by more than 60; grey (200, 200, 200) gives 0.
        const test::CommandResult render = test::RunCommand(
            "pdftoppm -r 50 -f 1 -l 1 -singlefile -png " + test::ShellQuote(stem.string() + ".pdf") + " " +
            test::ShellQuote(stem) + " && python3 -c \"import sys,zlib,struct\n"
            "d=open(sys.argv[1],'rb').read();i=8;w=h=0;idat=b''\n"
            "while i<len(d):\n"
            " n,t=struct.unpack('>I4s',d[i:i+8]);c=d[i+8:i+8+n];i+=12+n\n"
            " if t==b'IHDR':w,h,bd,ct=struct.unpack('>IIBB',c[:10])\n"
            " if t==b'IDAT':idat+=c\n"
            "raw=zlib.decompress(idat);bpp=3 if ct==2 else 4;s=w*bpp;prev=bytearray(s);n=0;p=0\n"
            "for y in range(h):\n"
            " f=raw[p];row=bytearray(raw[p+1:p+1+s]);p+=1+s\n"
            " for x in range(s):\n"
            "  a=row[x-bpp] if x>=bpp else 0;b=prev[x];c=prev[x-bpp] if x>=bpp else 0\n"
            "  if f==1:row[x]=(row[x]+a)&255\n"
            "  elif f==2:row[x]=(row[x]+b)&255\n"
            "  elif f==3:row[x]=(row[x]+(a+b)//2)&255\n"
            "  elif f==4:\n"
            "   q=a+b-c;pa=abs(q-a);pb=abs(q-b);pc=abs(q-c)\n"
            "   row[x]=(row[x]+(a if pa<=pb and pa<=pc else b if pb<=pc else c))&255\n"
            " n+=sum(1 for x in range(0,s,bpp) if max(row[x:x+3])-min(row[x:x+3])>60)\n"
            " prev=row\n"
            "print(n)\" " + test::ShellQuote(stem.string() + ".png"));
        EXPECT_EQ(render.ExitCode, 0) << render.Output;
        return std::stoi(render.Output);
    };
    // The plain file is the control: with 0 coloured pixels there, those in the first file come
    // from the chart.
    EXPECT_GT(colouredPixels("Results"), 200);
    EXPECT_EQ(colouredPixels("Plain"), 0);
}

}  // namespace
}  // namespace pellora
