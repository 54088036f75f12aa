// The embedded SQLite backend: its data source, what it refuses, the bytes it
// hands back and what a fetched result costs.
#include "QueryTestSupport.h"

#include "server/query/QueryErrors.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pellora::test {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a test may rename or change its
    // database without touching the next one.
    SqliteDatabase database_;
};

TEST_F(SqliteTest, RelativeDataSourceIsFoundInTheInstallationFolderAndNeverCreated) {
    std::filesystem::create_directories(database_.Folder().Path() / "Data");
    std::filesystem::rename(database_.File(), database_.Folder().Path() / "Data" / "Sales.DB");
    ClientSettings settings = database_.Settings();
    // The file lies at Data/Sales.DB, so this finds it only if the path is taken from the
    // installation folder and matched without regard to case.
    settings.DataSource = "data/sales.db";
    MSSQL sql(settings);
    // The instance name has no effect while a DataSource is set; further down, with the setting
    // cleared, it names the file.
    sql.SetTrustedConnection("ignored");
    EXPECT_EQ(sql.GetList("<sql>select 'found'</sql>", "", "", {}), "found");

    settings.DataSource = "missing.db";
    MSSQL missing(settings);
    missing.SetTrustedConnection("ignored");
    try {
        missing.GetList("<sql>select 1</sql>", "", "", {});
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorConnectionSetting);
        EXPECT_NE(e.Description().find("missing.db does not exist"), std::string::npos) << e.Description();
    }
    // SQLite creates a missing file on a plain open, so the error alone would not show that
    // nothing was left behind.
    EXPECT_FALSE(std::filesystem::exists(database_.Folder().Path() / "missing.db"));

    // Without a DataSource setting the instance name names the file.
    settings.DataSource.clear();
    MSSQL byInstance(settings);
    byInstance.SetTrustedConnection("Data/Sales.db");
    EXPECT_EQ(byInstance.GetList("<sql>select 'by instance'</sql>", "", "", {}), "by instance");
}

TEST_F(SqliteTest, WithoutALoginOnlyExecSqlRefuses) {
    // No login is set on this object. List queries and the database list work all the same, and
    // only Exec insists on a connection string.
    MSSQL sql(database_.Settings());
    EXPECT_EQ(sql.ConnectionString(), "");
    EXPECT_EQ(sql.GetList("<sql>select 'no login'</sql>", "", "", {}), "no login");
    // SQLite itself gives the name "main" to the database a connection was opened with.
    EXPECT_EQ(sql.GetDatabaseList(), std::vector<std::string>{"main"});
    ExecArgs args;
    args.Query = "select 1";
    EXPECT_FALSE(Exec(sql, args));
    EXPECT_EQ(sql.ErrorNumber(), kErrorConnectionStringNotSet);
}

TEST_F(SqliteTest, DatabaseAndUserSwitchesAreErrorsOfTheirStage) {
    std::unique_ptr<MSSQL> sql = database_.Connection();
    ExecArgs args;
    args.Query = "select 1 where 0";
    args.DbUse = "Sales";
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorNumber(), kErrorSwitchNotSupported);
    EXPECT_EQ(sql->ErrorDescription(),
              "Could not switch the database context to database Sales\r\nError: An SQLite connection has one "
              "database: it cannot switch to database Sales.");
    // The query text is absent although args.Query is set, because the failure belongs to the
    // switch and not to the query.
    EXPECT_EQ(sql->ErrorDetails(), "SQL: ");

    // Cleared so that the user switch is the only one asked for and its own message appears.
    args.DbUse.clear();
    args.User = "O'Neil";
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorDescription(),
              "Could not switch the user context to username O'Neil\r\nError: SQLite has no users: the user context "
              "cannot be switched to O'Neil.");

    // With EchoError the same failure counts as success: Exec returns true, and the bare error
    // text, without the "Could not switch" line, becomes the output of a single result.
    args.EchoError = true;
    EXPECT_TRUE(Exec(*sql, args));
    ASSERT_EQ(args.Resultsets.size(), 1u);
    EXPECT_EQ(args.Resultsets[0].Output, "SQLite has no users: the user context cannot be switched to O'Neil.");

    // GetList has no false to return, so the refused switch reaches its caller as an exception.
    EXPECT_THROW(sql->GetList("<sql>select 1</sql>", "Sales", "", {}), PelloraError);
    EXPECT_EQ(sql->GetCallingSQL(51), "Not Available");
}

TEST_F(SqliteTest, BinaryAndNonUtf8DataComeBackWhole) {
    // SQLite lets any column hold any type of value. That is how a blob gets into the varchar
    // column and how the cast stores a text that is not valid UTF-8.
    database_.Run("create table t (data blob, note text, size varchar(12), amount decimal(10,2));"
                  "insert into t values (x'00FF41', cast(x'4361E9' as text), x'0102', 12.5)");
    std::unique_ptr<MSSQL> sql = database_.Connection();
    ExecArgs args;
    args.Query = "select data, note, size, amount from t";
    args.MergeFromQuery = 1;
    ASSERT_TRUE(Exec(*sql, args)) << sql->ErrorDescription();
    const RowSet& rows = *args.Resultsets[0].Records;
    EXPECT_TRUE(IsBinaryKind(rows.Columns()[0].Kind));
    // The literal is split before the A, since "\xffA" would be read as one longer hexadecimal
    // escape.
    EXPECT_EQ(rows.At(0, 0).Value, std::string_view("\0\xff" "A", 3));
    // Bytes that are not UTF-8 are read as Windows-1252.
    EXPECT_EQ(rows.At(0, 1).Value, "Ca\xc3\xa9");
    // A blob in a text column shows as hexadecimal.
    EXPECT_EQ(rows.At(0, 2).Value, "0x0102");
    // Size, precision and scale come from the declared column types, varchar(12) and
    // decimal(10,2), not from the stored values.
    EXPECT_EQ(rows.Columns()[2].DefinedSize, 12);
    EXPECT_EQ(rows.Columns()[3].Kind, ColumnKind::Decimal);
    EXPECT_EQ(rows.Columns()[3].Precision, 10);
    EXPECT_EQ(rows.Columns()[3].Scale, 2);
}

TEST_F(SqliteTest, FetchedResultCostsLittleMoreThanItsValues) {
    std::unique_ptr<SqlConnection> connection = CreateConnection(
        MapConnection(IntegratedLogin("x"), database_.Settings()));
    connection->Open({});
    // A budget of 0 does not hold back the 200000 rows fetched below.
    ResultBudget budget(0);
    // The recursive query counts from 1 and adds a row while x is below 200000, so the last x is
    // 200000 and no table has to be filled first.
    const RowSet rows = QueryRowSet(
        *connection,
        "with recursive c(x) as (select 1 union all select x + 1 from c where x < 200000) "
        "select x, 'name ' || x from c",
        budget);
    ASSERT_EQ(rows.RowCount(), 200000u);
    std::size_t valueBytes = 0;
    for (std::size_t row = 0; row < rows.RowCount(); ++row)
        valueBytes += rows.At(row, 0).Value.size() + rows.At(row, 1).Value.size();
    // Twice the value bytes plus 16 bytes for each of the two cells in a row, the same bound that
    // the row set tests use.
    EXPECT_LT(rows.MemoryBytes(), 2 * valueBytes + 16 * 2 * rows.RowCount());
}

TEST_F(SqliteTest, ABatchReachesNoFileButItsDatabase) {
    const std::filesystem::path folder = database_.Folder().Path();
    const std::string copy = (folder / "copy.db").string();
    const std::string created = (folder / "created.db").string();
    const std::string other = (folder / "other.db").string();
    SqliteDatabase secret;
    secret.Run("create table secret (word text); insert into secret values ('swordfish')");
    // This file really exists beside the database and holds a readable word. An attach that got
    // through would therefore return data and not merely fail to open the file.
    std::filesystem::copy_file(secret.File(), other);
    struct Case {
        std::string Batch;
        std::string Refusal;  // part of the error
    };
    // The shared start of the refusals. A statement that names a file has that name added in
    // brackets, while plain "vacuum" and "detach" end with the full stop.
    const std::string ownFile = "An SQLite connection reaches its own database file only: ATTACH, DETACH and VACUUM are refused";
    const Case cases[] = {
        {"vacuum into '" + copy + "'", ownFile + " (file " + copy + ")."},
        {"vacuum", ownFile + "."},
        {"attach database '" + created + "' as c", ownFile + " (file " + created + ")."},
        {"attach database '" + other + "' as o; select word from o.secret", ownFile + " (file " + other + ")."},
        {"attach 'file:" + created + "?mode=rwc' as u", ownFile + " (file file:" + created + "?mode=rwc)."},
        {"attach ':memory:' as m", ownFile + " (file :memory:)."},
        {"detach database main", ownFile + "."},
        {"select load_extension('" + (folder / "lib").string() + "')",
         "An SQLite connection loads no extensions: load_extension() is refused."},
        {"pragma temp_store_directory = '" + folder.string() + "'",
         "An SQLite connection keeps its files where they are: PRAGMA temp_store_directory is refused."},
        // Defensive mode: the schema cannot be rewritten behind SQLite's back.
        {"pragma writable_schema = on; update sqlite_master set sql = 'x'", "may not be modified"},
    };
    // All cases share one connection, so an attach that slipped through would still be there when
    // the attached databases are counted at the end.
    std::unique_ptr<MSSQL> sql = database_.Connection();
    for (const Case& c : cases) {
        ExecArgs args;
        args.Query = c.Batch;
        EXPECT_FALSE(Exec(*sql, args)) << c.Batch;
        EXPECT_NE(sql->ErrorDescription().find(c.Refusal), std::string::npos) << sql->ErrorDescription();
        // Results are searched even though the batch failed, because an earlier statement of it
        // could already have returned rows.
        for (const auto& result : args.Resultsets) EXPECT_EQ(result.Output.find("swordfish"), std::string::npos);
    }
    // List queries run on the same confined connection.
    EXPECT_THROW(sql->GetList("<sql>vacuum into '" + copy + "'</sql>", "", "", {}), PelloraError);
    // An error could still come after the file was written, so the disk is checked as well.
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(created));
    // The database itself still works, and its own file is all there is.
    EXPECT_EQ(sql->GetList("<sql>select count(*) from pragma_database_list</sql>", "", "", {}), "1");
}

TEST_F(SqliteTest, TransactionsAndNoProcedures) {
    database_.Run("create table t (a integer)");
    std::unique_ptr<SqlConnection> connection = CreateConnection(
        MapConnection(IntegratedLogin("x"), database_.Settings()));
    connection->Open({});
    // Steps through every result before the batch is released, so that none of it is pending when
    // the transaction is committed or rolled back.
    auto run = [&](const std::string& sql) {
        std::unique_ptr<SqlBatch> batch = connection->Execute(sql);
        while (batch->HasResult()) batch->NextResult();
    };
    connection->BeginTransaction();
    run("insert into t values (1)");
    connection->Rollback();
    connection->BeginTransaction();
    run("insert into t values (2)");
    connection->Commit();
    ResultBudget budget(0);
    // Finding exactly "2" checks both ends: the 1 was undone by Rollback and the 2 kept by Commit.
    EXPECT_EQ(ColumnValues(QueryRowSet(*connection, "select a from t", budget), 0), std::vector<std::string>{"2"});
    EXPECT_THROW(connection->CallProcedure("p", {}), PelloraError);
    EXPECT_EQ(connection->Dialect(), SqlDialect::SQLite);
}

}  // namespace
}  // namespace pellora::test
