// ExecSQL and GetList against the real backends: SQLite in a temporary file,
// and PostgreSQL through its ODBC driver and through the native client.
#include "QueryTestSupport.h"

#include "server/format/HTMLGrid.h"
#include "server/format/RowSpool.h"
#include "server/format/TextGrid.h"
#include "support/OpenFiles.h"
#include "server/results/MetaData.h"
#include "server/query/QueryErrors.h"
#include "server/settings/Definitions.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// The parameter of each ExecTest case. The two PostgreSQL kinds differ in the Driver that SetUp
// sets and nowhere else, so the expectations below branch on IsPostgres: SQLite on one side, both
// PostgreSQL clients on the other.
enum class Kind { Sqlite, Postgres, PostgresNative };

// The definition a request without a reference gets: the installation's default file.
pugi::xml_document DefaultDefinition(const std::string& kind) {
    return GetDef(InstallFolder(std::filesystem::path(PELLORA_SOURCE_DIR) / "install"), "", kind);
}

// Each test starts from a table of three rows: (1, 'ann'), (2, NULL), (3, 'cy'). Counts and texts
// expected further down rest on exactly these rows, so a change here touches many cases. Members
// are destroyed in reverse order of declaration: sql_ goes before database_, so the connection
// object never outlives the database object it came from.
class ExecTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Sqlite) {
            database_ = std::make_unique<SqliteDatabase>();
        } else {
            std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
            // GTEST_SKIP returns from SetUp, so database_ and sql_ stay null; GoogleTest then does
            // not run the test body, which would dereference both.
            if (!server) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
            // The one step that separates PostgresNative from Postgres: the server stays the same
            // and the client is swapped.
            if (GetParam() == Kind::PostgresNative) server->Driver = kPostgresDriver;
            database_ = std::make_unique<PostgresDatabase>(*server);
        }
        // Queries have to use the name that Table returns, never the literal "people", since the
        // helper decides what the table is really called.
        people_ = database_->Table("people");
        database_->Run("create table " + people_ + " (id integer, name varchar(20))");
        // The NULL in the middle row lets the tests tell NULL from an empty string: ColumnValues
        // shows it as "<NULL>", while GetList turns it into an empty item.
        database_->Run("insert into " + people_ + " values (1, 'ann'), (2, NULL), (3, 'cy')");
        sql_ = database_->Connection();
    }

    bool IsPostgres() const { return GetParam() != Kind::Sqlite; }

    std::unique_ptr<TestDatabase> database_;
    std::unique_ptr<MSSQL> sql_;
    std::string people_;
};

TEST_P(ExecTest, SelectOfThreeRowsIsOneResultKeptForTheMerge) {
    ExecArgs args;
    args.Query = "select id, name from " + people_ + " order by id";
    // Counted from 1: the value 1 keeps the rows of Resultsets[0], and the 2 in the next test
    // those of Resultsets[1].
    args.MergeFromQuery = 1;
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();

    ASSERT_EQ(args.Resultsets.size(), 1u);
    const Resultset& result = args.Resultsets[0];
    // A count that does not apply is -1. A select has RecordCount and no RowsAffected, an update
    // the reverse, and Rows() gives whichever of the two applies.
    EXPECT_EQ(result.RowsAffected, -1);
    EXPECT_EQ(result.RecordCount, 3);
    EXPECT_EQ(result.Rows(), 3);
    EXPECT_EQ(result.Output, "");  // the merge result is never formatted
    ASSERT_TRUE(result.Records);
    EXPECT_EQ(ColumnValues(*result.Records, 1), (std::vector<std::string>{"ann", "<NULL>", "cy"}));
    EXPECT_EQ(result.Records->Columns()[0].Kind, ColumnKind::Integer);
    EXPECT_EQ(result.Records->Columns()[1].DefinedSize, 20);
    // The row set is handed over at its first row, although the run has already read through to
    // the last one.
    EXPECT_EQ(result.Records->CurrentRow(), 0u);
    EXPECT_EQ(sql_->ErrorNumber(), 0);
}

TEST_P(ExecTest, UpdateThenSelectGivesTwoResultsInBatchOrder) {
    ExecArgs args;
    args.Query = "/*<title>Renamed</title>*/ update " + people_ + " set name = 'x' where id < 3;" +
                 "/*<title>All</title>*/ select name from " + people_ + " order by id";
    args.MergeFromQuery = 2;
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();

    ASSERT_EQ(args.Resultsets.size(), 2u);
    const Resultset& update = args.Resultsets[0];
    // The condition id < 3 matches rows 1 and 2, so two rows are affected, including the one whose
    // name was NULL before.
    EXPECT_EQ(update.RowsAffected, 2);
    EXPECT_EQ(update.RecordCount, -1);
    EXPECT_EQ(update.Rows(), 2);
    EXPECT_FALSE(update.Records);
    const Resultset& select = args.Resultsets[1];
    EXPECT_EQ(select.RowsAffected, -1);
    ASSERT_TRUE(select.Records);
    EXPECT_EQ(ColumnValues(*select.Records, 0), (std::vector<std::string>{"x", "x", "cy"}));

    // One meta data row per result, in the same order.
    const MetaDataRows meta = ParseQueryMetaData(args.Query);
    ASSERT_EQ(meta.Rows().size(), 2u);
    EXPECT_EQ(meta.Rows()[0].Title, "Renamed");
    EXPECT_EQ(meta.Rows()[1].Title, "All");
}

TEST_P(ExecTest, EmptySelectAndStatementsWithoutRowsAreNeverFormatted) {
    const std::string other = database_->Table("other");
    ExecArgs args;
    // Three kinds of statement in one batch: one that returns no rows by nature, a select that
    // finds none, and a delete. None of them may produce output in any of the formats.
    args.Query = "create table " + other + " (a integer); select id from " + people_ + " where id > 99; " +
                 "delete from " + people_ + " where id = 3";
    for (const char* format : {"text", "html", "xls", "doc"}) {
        SCOPED_TRACE(format);
        // The batch creates this table itself, so the one left by the previous format has to go
        // first, or the create would fail in the second round.
        database_->Run("drop table if exists " + other);
        args.GridFormat = format;
        ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
        ASSERT_EQ(args.Resultsets.size(), 3u);
        const Resultset& empty = args.Resultsets[1];
        EXPECT_EQ(empty.RecordCount, 0);
        EXPECT_EQ(empty.Rows(), 0);
        EXPECT_EQ(empty.Output, "");
        EXPECT_EQ(args.Resultsets[2].RecordCount, -1);
        // With no row set, Rows() falls back to the affected count. The two are compared with each
        // other, without a fixed number.
        EXPECT_EQ(args.Resultsets[2].Rows(), args.Resultsets[2].RowsAffected);
        // Only the merge result keeps its rows.
        EXPECT_FALSE(empty.Records);
        // The batch has just deleted id 3. Putting it back gives the next format's delete a row to
        // find again.
        database_->Run("insert into " + people_ + " values (3, 'cy')");
    }
}

// Separated values and HTML are written block by block as the rows arrive: the
// text is the grid of all the rows at once, across block edges and for values that
// take every rule (quotes, CR LF, edge spaces, non-ASCII, NULL, binary).
TEST_P(ExecTest, SeparatedValuesAsTheRowsArriveEqualTheWholeGrid) {
    const std::string table = database_->Table("cells");
    database_->Run("create table " + table + " (id integer, word varchar(40))");
    std::string insert = "insert into " + table + " values ";
    const char* words[] = {"plain", "say \"hi\"", "two\r\nlines", " edge ", "Grüße", "", "a,b", "lf\nonly"};
    // i % 8 picks the word and i % 9 the NULLs, 111 of them in 1000 rows. As 8 and 9 share no
    // factor, the NULLs replace each word in turn (row 9 would have had words[1], row 18 words[2])
    // and no word is lost from the data.
    for (int i = 1; i <= 1000; ++i) {
        const std::string word = words[i % 8];
        // Plain single quotes are enough because none of the words contains one; a new word with
        // an apostrophe would break the insert.
        const std::string quoted = i % 9 == 0 ? "NULL" : "'" + word + "'";
        insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + quoted + ")";
    }
    database_->Run(insert);
    const std::string query = "/*<title>Values</title><footnote>end</footnote>*/ select id, word from " + table +
                              " order by id";

    // The reference run. As the merge result it keeps its rows unformatted, and the grid functions
    // called on those rows below give the text that the streamed runs must match.
    ExecArgs merge;
    merge.Query = query;
    merge.MergeFromQuery = 1;
    ASSERT_TRUE(Exec(*sql_, merge)) << sql_->ErrorDescription();
    ASSERT_TRUE(merge.Resultsets.at(0).Records);
    RowSet& rows = *merge.Resultsets[0].Records;
    ASSERT_EQ(rows.RowCount(), 1000u);
    // Built by hand with the same title and footnote as the comment in the query, since the grid
    // functions take meta data as an argument and do not see the SQL text.
    MetaDataRow meta;
    meta.Title = "Values";
    meta.Footnote = "end";

    for (const int width : {0, 12}) {
        SCOPED_TRACE(width);
        ExecArgs args;
        args.Query = query;
        args.Separator = ",";
        args.Width = static_cast<std::int16_t>(width);
        ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
        ASSERT_EQ(args.Resultsets.size(), 1u);
        EXPECT_EQ(args.Resultsets[0].RecordCount, 1000);
        EXPECT_EQ(args.Resultsets[0].Output, GetTextGrid(rows, false, width, ",", &meta));
        if (width == 0) {
            // A check against fixed text: say "hi" has its inner quotes doubled and is then quoted
            // itself. The comparison above could not notice a quoting mistake that both ways of
            // writing the grid share.
            EXPECT_NE(args.Resultsets[0].Output.find("\"say \"\"hi\"\"\""), std::string::npos);
        }
        // Nothing reads the rows of a grid that is not the merge result's.
        EXPECT_FALSE(args.Resultsets[0].Records);
    }
    for (const std::int16_t encode : {0, 1}) {
        SCOPED_TRACE(encode);
        ExecArgs args;
        args.Query = query;
        args.GridFormat = "html";
        args.HTMLEncode = encode;
        ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
        ASSERT_EQ(args.Resultsets.size(), 1u);
        std::vector<std::string> images;
        // GUID and Home come from the same args as the run, so whatever the grid derives from them
        // is equal on both sides.
        EXPECT_EQ(args.Resultsets[0].Output,
                  GetHTMLGrid(rows, false, images, false, encode, args.GUID, 1, &meta, InstallFolder(args.Home)));
        EXPECT_FALSE(args.Resultsets[0].Records);
    }
}

// Rows numbered 1 to `count`, every tenth word NULL, words of 0 to 49
// letters after a non-ASCII stem; `value` gives the number column.
std::string NumberedWords(int count, const std::string& value) {
    // The value argument is pasted in as SQL and may use i. The text ends right after "from n", so
    // a caller can append its own order by. Row 12, for example, has the word stem, then 12, then
    // the letters a to l; row 20 is NULL. Lengths change from row to row, which makes the column
    // widths depend on the whole result.
    return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(count) +
           ") select " + value + " as num, case when i % 10 = 0 then null else 'Gr\xC3\xBC\xC3\x9F ' || i || ' ' || "
           "substr('abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz', 1, i % 50) end as word from n";
}

// What a fixed-width grid leaves of its spool once ExecSQL returned: no file
// open below the installation folder, nothing in the request's folder.
void ExpectNoSpoolLeft(const ExecArgs& args) {
    EXPECT_TRUE(test::OpenFilesBelow(args.Home).empty());
    // The folder itself may remain, or may never have been made; what counts is that no file is
    // left in it.
    const std::filesystem::path folder = args.Home / "Temp" / args.GUID;
    if (std::filesystem::exists(folder)) {
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

// A fixed-width grid past the spool's threshold is written from its file,
// with a second, small result after it: the text of all the rows at once.
TEST_P(ExecTest, FixedWidthGridsPastTheSpoolThresholdEqualTheWholeGrid) {
    // The meta data comment belongs to the first statement. That is why the second result is
    // compared below with a grid made without meta data.
    const std::string query = "/*<title>Words</title><footnote>end</footnote>*/ " +
                              NumberedWords(60000, "i") + " order by i; select 'tail' as t";
    std::vector<std::shared_ptr<RowSet>> kept;
    // A run keeps the rows of a single result, so collecting both row sets as references takes two
    // runs of the same query.
    for (const std::int16_t result : {1, 2}) {
        ExecArgs merge;
        merge.Query = query;
        merge.MergeFromQuery = result;
        ASSERT_TRUE(Exec(*sql_, merge)) << sql_->ErrorDescription();
        ASSERT_TRUE(merge.Resultsets.at(result - 1).Records);
        kept.push_back(merge.Resultsets[result - 1].Records);
    }
    ASSERT_EQ(kept[0]->RowCount(), 60000u);
    // Guards the premise of the test: should the threshold be raised above the size of these rows,
    // the grid would no longer go through the file and the comparison below would prove nothing
    // about it.
    ASSERT_GT(SpooledBytes(*kept[0]), kRowSpoolMemoryBytes);
    MetaDataRow meta;
    meta.Title = "Words";
    meta.Footnote = "end";

    test::TempFolder home;
    // Two runs cover both values of each setting: no width limit with a header, and a width of 30
    // without one.
    for (const auto& [width, noHeader] : {std::pair{0, false}, std::pair{30, true}}) {
        SCOPED_TRACE(width);
        ExecArgs args;
        args.Query = query;
        args.Width = static_cast<std::int16_t>(width);
        args.NoHeader = noHeader;
        // A home of its own keeps the spool's folder apart from other files, so that
        // ExpectNoSpoolLeft can treat anything found there as a leftover.
        args.Home = home.Path();
        ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
        ASSERT_EQ(args.Resultsets.size(), 2u);
        EXPECT_EQ(args.Resultsets[0].RecordCount, 60000);
        EXPECT_EQ(args.Resultsets[0].Output, GetTextGrid(*kept[0], noHeader, width, "", &meta));
        EXPECT_EQ(args.Resultsets[1].Output, GetTextGrid(*kept[1], noHeader, width, "", nullptr));
        EXPECT_FALSE(args.Resultsets[0].Records);
        ExpectNoSpoolLeft(args);
    }
}

// A failure of the rows mid-result, or of the spool's file (a file size
// limit, as a full disk), fails the run in its stage and leaves no file.
TEST_P(ExecTest, AFailureMidRowsOrOfTheSpoolFailsTheRunAndLeavesNothing) {
    // Overflow (SQLite) or division by zero (PostgreSQL) at row 58 000.
    const std::string failing = IsPostgres() ? "1 / (58000 - i)"
                                             : "abs(case when i = 58000 then -9223372036854775808 else i end)";
    // Each run below builds its own ExecArgs. The expected message names the spool folder by GUID,
    // so the second case matches only because default ExecArgs carry the same one.
    const std::string kGuid = ExecArgs().GUID;
    test::TempFolder home;
    struct Case {
        const char* Name;
        std::string Query;
        rlim_t FileBytes;  // 0: no limit
        std::string Description;  // how the description starts
        std::string Found;        // in the description or the details
    };
    // In the first case PostgreSQL divides by 58000 - 58000 = 0, and SQLite's abs meets the lowest
    // 64-bit integer, which has no positive counterpart. Both strike late, after many rows have
    // arrived. In the second the rows are sound, but the file may not grow past 262144 bytes.
    const Case cases[] = {
        {"rows fail", NumberedWords(60000, failing), 0, "Could not run SQL \r\nError: ",
         IsPostgres() ? "division by zero" : "integer overflow"},
        {"spool cannot grow", NumberedWords(60000, "i"), 256 * 1024, "Could not generate SQL output ",
         "Could not spool the rows of the result to a file in " + (home.Path() / "Temp" / kGuid).string() +
             " while writing it: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ExecArgs args;
        args.Query = c.Query;
        args.Home = home.Path();
        {
            // The limit object ends with this block, before the checks and the next case, so that
            // it covers the run alone.
            std::optional<test::FileSizeLimit> limit;
            if (c.FileBytes) limit.emplace(c.FileBytes);
            EXPECT_FALSE(Exec(*sql_, args));
        }
        const std::string& description = sql_->ErrorDescription();
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest of the text.
        EXPECT_EQ(description.rfind(c.Description, 0), 0u) << description;
        // The stage decides where the cause is found: a failed statement has it in the
        // description, a failed output in the details. Searching both together serves the two
        // cases alike.
        EXPECT_NE((description + sql_->ErrorDetails()).find(c.Found), std::string::npos)
            << description << sql_->ErrorDetails();
        EXPECT_TRUE(args.Resultsets.empty());
        ExpectNoSpoolLeft(args);
    }
}

TEST_P(ExecTest, EachResultIsFormattedByItsGridExceptTheMergeResult) {
    ExecArgs args;
    args.Query = "/*<title>First</title>*/ select id from " + people_ + " where id = 1; select name from " + people_ +
                 " order by id; select id from " + people_ + " where id = 3";
    args.MergeFromQuery = 2;
    args.GridFormat = "text";
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
    ASSERT_EQ(args.Resultsets.size(), 3u);
    // Title, empty line, header, dashes, then the row. The column is two characters wide, the
    // length of "id", with one space after it, so the 1 is followed by two spaces. No line break
    // follows the last row.
    EXPECT_EQ(args.Resultsets[0].Output, "First\r\n\r\nid \r\n-- \r\n1  ");
    EXPECT_EQ(args.Resultsets[1].Output, "");
    EXPECT_EQ(args.Resultsets[1].RecordCount, 3);
    EXPECT_EQ(args.Resultsets[2].Output, "id \r\n-- \r\n3  ");

    args.GridFormat = "html";
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
    EXPECT_NE(args.Resultsets[0].Output.find("<table"), std::string::npos);
    EXPECT_EQ(args.Resultsets[1].Output, "");
}

TEST_P(ExecTest, DocumentFormatsKeepCountsAndBuildOneDocument) {
    ExecArgs args;
    args.Query = "select id from " + people_ + "; select name from " + people_;
    for (const std::string format : {"xls", "doc"}) {
        SCOPED_TRACE(format);
        args.GridFormat = format;
        // The definition has to fit the format, so it is loaded anew in each round and replaces
        // the one from the round before.
        args.xDef = DefaultDefinition(format == "xls" ? "XLS" : "DOC");
        ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
        // Still two in the second round, because a run with reused args replaces the earlier
        // results and does not add to them.
        ASSERT_EQ(args.Resultsets.size(), 2u);
        for (const Resultset& result : args.Resultsets) {
            EXPECT_EQ(result.RecordCount, 3);
            EXPECT_EQ(result.Output, "");
            EXPECT_FALSE(result.Records);
        }
        // The rows went into this one document for the whole batch, which is why the results
        // themselves hold counts but neither text nor rows.
        ASSERT_TRUE(args.ParentDoc);
        EXPECT_EQ(args.ParentDoc->Format(), ParseResultFormat(format));
    }

    args.GridFormat = "pdf";
    args.xDef = DefaultDefinition("PDF");
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
    // Two selects give three results: for PDF the finished document is appended as a last result
    // with no records of its own, and its Output holds the file's bytes.
    ASSERT_EQ(args.Resultsets.size(), 3u);
    EXPECT_EQ(args.Resultsets[0].Output, "");
    EXPECT_EQ(args.Resultsets[2].RecordCount, 0);
    EXPECT_EQ(args.Resultsets[2].Output.rfind("%PDF-1.3", 0), 0u);
    // PDF writes text strings in parentheses, so "(cy" is the beginning of a cell's text and shows
    // that the second select reached the document.
    EXPECT_NE(args.Resultsets[2].Output.find("(cy"), std::string::npos);
}

// The first select formats well and the second cannot, so the failure falls in the output stage
// after the SQL has succeeded. The description is then a general one with the cause in the
// details. With EchoError the same failure becomes the text of an extra result, the run counts as
// successful and the error number is 0.
TEST_P(ExecTest, AGridFailureIsAnOutputFailureOrItsEcho) {
    // The PDF writer does not reorder right-to-left text (Hebrew, shalom).
    database_->Run("insert into " + people_ + " values (4, '\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D')");
    ExecArgs args;
    args.Query = "select name from " + people_ + " where id = 1; select name from " + people_ + " where id = 4";
    args.GridFormat = "pdf";
    args.xDef = DefaultDefinition("PDF");
    EXPECT_FALSE(Exec(*sql_, args));
    EXPECT_EQ(sql_->ErrorSource(), "Pellora.EXE, MSSQL, ExecSQL");
    EXPECT_EQ(sql_->ErrorDescription(), "Could not generate SQL output ");
    EXPECT_EQ(sql_->ErrorDetails().rfind("Error: ", 0), 0u);
    EXPECT_NE(sql_->ErrorDetails().find("right to left"), std::string::npos) << sql_->ErrorDetails();
    EXPECT_EQ(args.Resultsets.size(), 1u);  // the first result stays

    args.EchoError = true;
    args.xDef = DefaultDefinition("PDF");  // the failed run kept a document; this one starts anew
    EXPECT_TRUE(Exec(*sql_, args));
    ASSERT_EQ(args.Resultsets.size(), 2u);
    EXPECT_NE(args.Resultsets[1].Output.find("right to left"), std::string::npos);
    EXPECT_EQ(sql_->ErrorNumber(), 0);
}

TEST_P(ExecTest, SyntaxErrorInTheSecondStatement) {
    ExecArgs args;
    args.Query = "select id from " + people_ + " where id = 1; selec 2";
    args.MergeFromQuery = 1;
    EXPECT_FALSE(Exec(*sql_, args));
    const std::string prefix = "Could not run SQL \r\nError: ";
    // The description is built from three parts: this fixed opening, the server's own text and the
    // whole batch. The test cuts at both ends to get the middle.
    const std::string suffix = "\r\nSQL: " + args.Query;
    const std::string& description = sql_->ErrorDescription();
    // Has to stop the test when it fails: the sizes are unsigned, so subtracting a suffix longer
    // than the description would wrap round to a huge position.
    ASSERT_GT(description.size(), prefix.size() + suffix.size());
    EXPECT_EQ(description.substr(0, prefix.size()), prefix);
    EXPECT_EQ(description.substr(description.size() - suffix.size()), suffix);
    EXPECT_NE(description.find("syntax error"), std::string::npos) << description;
    EXPECT_EQ(sql_->ErrorDetails(), "");
    EXPECT_EQ(sql_->ErrorSource(), "Pellora.EXE, MSSQL, ExecSQL");
    EXPECT_NE(sql_->ErrorNumber(), 0);
    // SQLite runs statement after statement; PostgreSQL runs a batch as one
    // implicit transaction and rejects it whole, so no first result survives.
    const std::size_t kept = IsPostgres() ? 0u : 1u;
    EXPECT_EQ(args.Resultsets.size(), kept);
    // Description is bound as a reference, so the server's text is copied out here, before the
    // next run clears the error.
    const std::string serverText = description.substr(prefix.size(), description.size() - prefix.size() - suffix.size());

    args.EchoError = true;
    EXPECT_TRUE(Exec(*sql_, args));
    EXPECT_EQ(sql_->ErrorNumber(), 0);
    ASSERT_EQ(args.Resultsets.size(), kept + 1);
    EXPECT_EQ(args.Resultsets.back().Output, serverText);
    // An echoed error reports 0 affected rows, unlike a select, which reports -1.
    EXPECT_EQ(args.Resultsets.back().RowsAffected, 0);
}

TEST_P(ExecTest, ANulInTheBatchIsRefusedBeforeAnyStatementRuns) {
    // The lengths are passed explicitly because a string made from a bare literal would end at the
    // NUL. The second tail is 9 bytes: the NUL and the eight characters of "select 2".
    for (const std::string& tail : {std::string("\0", 1), std::string("\0select 2", 9)}) {
        ExecArgs args;
        args.Query = "delete from " + people_ + ";" + tail;
        EXPECT_FALSE(Exec(*sql_, args));
        EXPECT_EQ(sql_->ErrorDescription().rfind("Could not run SQL \r\nError: The SQL text contains a NUL character.",
                                                 0),
                  0u)
            << sql_->ErrorDescription();
        EXPECT_TRUE(args.Resultsets.empty());
        // GetList has no flag to return, so the same refusal reaches its caller as an exception.
        EXPECT_THROW(sql_->GetList("<sql>select 1;" + tail + "</sql>", "", "", {}), PelloraError);
    }
    // Three rows are left, so the delete that stands ahead of the NUL was not run in either round.
    EXPECT_EQ(sql_->GetList("<sql>select count(*) from " + people_ + "</sql>", "", "", {}), "3");
}

TEST_P(ExecTest, CommandTimeOutCarriesTheAdvice) {
    ExecArgs args;
    // Neither query can finish before the timeout: PostgreSQL sleeps for 30 seconds, and the
    // SQLite recursion has no condition that would end it.
    args.Query = IsPostgres() ? "select pg_sleep(30)"
                              : "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";
    args.Timeout = 1;
    EXPECT_FALSE(Exec(*sql_, args));
    EXPECT_NE(sql_->ErrorDescription().find("timeout expired"), std::string::npos) << sql_->ErrorDescription();
    EXPECT_EQ(sql_->ErrorDetails(),
              "\r\nThe error indicates that the timeout value is set too low. You can adjust this setting using the "
              "configuration tool for Pellora, or you can override the timeout for this particular query by passing "
              "@Timeout parameter to sp_sendPLR.");
}

TEST_P(ExecTest, GetListJoinsTheFirstColumnWithNullAsEmpty) {
    // The tags match in any mix of case, and text after the closing tag is dropped. Name comes
    // first in the select, so the ids do not show up in the list.
    const std::string source = "<SQL>select name, id from " + people_ + " order by id</Sql> ignored";
    EXPECT_EQ(sql_->GetList(source, "", "", {}), "ann;;cy");
    // A missing closing tag is accepted too, and a query without rows gives an empty list, not an
    // error.
    EXPECT_EQ(sql_->GetList("<sql>select name from " + people_ + " where id > 99", "", "", {}), "");
}

TEST_P(ExecTest, ProhibitedTokenInAnyCaseRejectsTheListQuery) {
    const std::string source = "<sql>SELECT name FROM " + people_ + "</sql>";
    try {
        // The query has FROM in capitals and the token is in lower case, so the match must ignore
        // case. The first token does not occur in the query; the second one causes the rejection.
        sql_->GetList(source, "", "", {"drop", " from "});
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), 50073);
        EXPECT_EQ(e.Source(), "Pellora.EXE, MSSQL, GetList");
        EXPECT_EQ(e.Description(), "Query contains a prohibited token");
    }
    // Empty tokens from a trailing or doubled comma are ignored.
    EXPECT_EQ(sql_->GetList(source, "", "", {"", "  ", "drop"}), "ann;;cy");
}

TEST_P(ExecTest, DuplicateColumnNamesAreNumbered) {
    ExecArgs args;
    // Names are compared with regard to case. The second "total" becomes "total1", "Total" is a
    // different name and stays, and the given "total1" now collides with the generated one and
    // gets a 1 of its own: "total11".
    args.Query = "select 1 as \"total\", 2 as \"total\", 3 as \"Total\", 4 as \"total1\"";
    args.MergeFromQuery = 1;
    ASSERT_TRUE(Exec(*sql_, args)) << sql_->ErrorDescription();
    const RowSet& rows = *args.Resultsets[0].Records;
    std::vector<std::string> names;
    for (const Column& column : rows.Columns()) names.push_back(column.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"total", "total1", "Total", "total11"}));
}

TEST_P(ExecTest, ConnectionFailureIsReportedAndEchoed) {
    ClientSettings settings = database_->Settings();
    // Each backend gets a target that cannot be opened. SQLite is able to create a missing file
    // when it opens one, so the expected failure also means that this did not happen.
    settings.DataSource = IsPostgres() ? "/nonexistent-socket-folder:5432" : "missing.db";
    MSSQL sql(settings);
    // The semicolon would split the password in a connection string. Together with the search for
    // "secret" below, this checks that no part of it turns up in the message.
    sql.SetSqlConnection("test", "nobody", "secret;pass");
    ExecArgs args;
    args.Query = "select 1";
    EXPECT_FALSE(Exec(sql, args));
    const std::string opening = "ADO connection to SQL Server could not be established.\r\nError: ";
    const std::string description = sql.ErrorDescription();
    ASSERT_EQ(description.substr(0, opening.size()), opening);
    EXPECT_EQ(description.find("secret"), std::string::npos);
    EXPECT_EQ(sql.ErrorDetails(), "");

    args.EchoError = true;
    EXPECT_TRUE(Exec(sql, args));
    ASSERT_EQ(args.Resultsets.size(), 1u);
    // The echo holds the cause alone, without the fixed opening that the description puts before
    // it.
    EXPECT_EQ(args.Resultsets[0].Output, description.substr(opening.size()));
}

TEST_P(ExecTest, MissingConnectionStringIsAGeneralFailure) {
    // SetSqlConnection is left out on purpose: the settings alone do not make a connection string.
    MSSQL sql(database_->Settings());
    ExecArgs args;
    args.Query = "select 1";
    args.EchoError = true;  // general failures are never echoed
    EXPECT_FALSE(Exec(sql, args));
    EXPECT_EQ(sql.ErrorNumber(), 50040);
    EXPECT_EQ(sql.ErrorDescription(), "Unknown Error \r\nError: Connection string not set");
    EXPECT_TRUE(args.Resultsets.empty());
}

TEST_P(ExecTest, OverlongMetaDataFailsBeforeTheBatchRuns) {
    ExecArgs args;
    // The footnote of 2001 characters is refused while the meta data is read, ahead of any SQL.
    // The delete would empty the table, so the count of 3 at the end shows that it did not run,
    // even with EchoError set.
    args.Query = "/*<footnote>" + std::string(2001, 'f') + "</footnote>*/ delete from " + people_;
    args.EchoError = true;
    EXPECT_FALSE(Exec(*sql_, args));
    EXPECT_EQ(sql_->ErrorNumber(), kErrorMetaDataTooLong);
    EXPECT_EQ(sql_->ErrorDescription().rfind("Could not extract meta data from the query text.\r\nError: ", 0), 0u);
    EXPECT_EQ(sql_->ErrorDetails(),
              "Meta data has to be embedded in a comment block delimited by /* and */. Each element in the comment "
              "has to be a valid xml tag:. Example /*<title>My title</title>*/.");
    EXPECT_EQ(sql_->GetList("<sql>select count(*) from " + people_ + "</sql>", "", "", {}), "3");
}

TEST_P(ExecTest, HugeResultEndsInAClearErrorAtTheLimit) {
    // About 1 GB if it were fetched whole; the limit stops it at 8 MB.
    ExecArgs args;
    args.Query = IsPostgres() ? "select repeat('x', 1000) from generate_series(1, 1100000)"
                              : "with recursive c(x) as (select 1 union all select x + 1 from c where x < 1100000) "
                                "select printf('%.1000c', 'x') from c";
    args.MergeFromQuery = 1;
    // 8 * 1024 * 1024 is the 8388608 named in the expected message, with room for at most 8388 of
    // the 1100000 rows of 1000 characters each.
    std::unique_ptr<MSSQL> limited = database_->Connection(8 * 1024 * 1024);
    EXPECT_FALSE(Exec(*limited, args));
    EXPECT_EQ(limited->ErrorNumber(), kErrorResultTooLarge);
    EXPECT_NE(limited->ErrorDescription().find(
                  "The query result is larger than the limit of 8388608 bytes (setting MaxResultBytes)."),
              std::string::npos)
        << limited->ErrorDescription();
    EXPECT_TRUE(args.Resultsets.empty());
}

TEST_P(ExecTest, BatchOf100000StatementsOverflowsTheResultIndex) {
    std::string batch;
    // Empty row sets: counted, never formatted.
    for (int i = 0; i < 100000; ++i) batch += "select id from " + people_ + " where id = 0;";
    ExecArgs args;
    args.Query = batch;
    EXPECT_FALSE(Exec(*sql_, args));
    EXPECT_EQ(sql_->ErrorNumber(), kErrorResultIndexOverflow) << sql_->ErrorDescription().substr(0, 300);
    EXPECT_EQ(sql_->ErrorDescription().rfind("Could not run SQL \r\nError: Overflow", 0), 0u);
    // 32767 is the highest signed 16-bit number. The results up to that index are kept, and the
    // next one makes the run fail.
    EXPECT_EQ(args.Resultsets.size(), 32767u);
    EXPECT_EQ(args.Resultsets.back().RecordCount, 0);
}

// Runs every ExecTest case once per backend. GoogleTest puts the names returned below at the end
// of each test's name, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Backends, ExecTest, ::testing::Values(Kind::Sqlite, Kind::Postgres, Kind::PostgresNative),
                         [](const auto& param) {
                             switch (param.param) {
                                 case Kind::Sqlite: return "SQLite";
                                 case Kind::Postgres: return "PostgreSQL";
                                 // Leaves the switch for the return after it, so the function
                                 // returns a name on every path.
                                 case Kind::PostgresNative: break;
                             }
                             return "PostgreSQLNative";
                         });

}  // namespace
}  // namespace pellora::test
