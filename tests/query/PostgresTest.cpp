// What only a server shows: database and user switches, the calling batch of
// another session, a session killed mid-result, bytea and odd encodings,
// procedure calls and transactions. PostgreSQL through its ODBC driver and
// through the native client (Driver=postgresql), each test once for each.
#include "QueryTestSupport.h"

#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "common/TextEncoding.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// The client that a run of a parameterised test goes through. GetParam() hands it out, and SetUp
// turns it into the driver setting of server_.
enum class Client { Odbc, Native };

// Fixture holding the server under test and the statements that undo what a test created there. A
// test that creates an object on the server pushes its drop statement to cleanup_, so that it is
// removed even when an assertion ends the test early.
class PostgresTest : public ::testing::TestWithParam<Client> {
protected:
    // GTEST_SKIP returns from this function alone. A derived SetUp therefore has to ask
    // IsSkipped() before it uses server_, which is still default-constructed then.
    void SetUp() override {
        std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
        if (!server) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        server_ = *server;
        // The settings from the environment name the ODBC driver, so the native runs replace it
        // here, before the test opens its first connection.
        if (IsNative()) server_.Driver = kPostgresDriver;
    }
    bool IsNative() const { return GetParam() == Client::Native; }
    void TearDown() override {
        // Statements run front to back, so an object must stand before the ones it depends on.
        // Each has its own try block: a drop that fails neither stops the later ones nor fails the
        // test.
        for (const std::string& statement : cleanup_) {
            try {
                server_.Run(statement);
            } catch (const std::exception&) {
            }
        }
    }

    // A database whose name holds quotes and brackets, dropped afterwards.
    std::string MakeDatabase(const std::string& stem) {
        const std::string name = UniqueName(stem);
        server_.Run("create database " + QuotePostgresName(name));
        // PostgreSQL refuses to drop a database that has sessions; "with (force)" ends those that
        // a test's connections may still hold. "if exists" lets a test drop the database itself.
        cleanup_.push_back("drop database if exists " + QuotePostgresName(name) + " with (force)");
        return name;
    }
    // "create role" without "login" makes a role that can be switched to but cannot connect. Tests
    // that need a login alter the role or create their own.
    std::string MakeRole(const std::string& stem) {
        const std::string name = UniqueName(stem);
        server_.Run("create role " + QuotePostgresName(name));
        cleanup_.push_back("drop role if exists " + QuotePostgresName(name));
        return name;
    }
    // Logs in as the server's own user with an empty password. Each call gives a new MSSQL object,
    // so that no switched database, user or error carries over from another one.
    std::unique_ptr<MSSQL> Connection() const {
        auto sql = std::make_unique<MSSQL>(server_.Settings());
        sql->SetSqlConnection("test", server_.User, "");
        return sql;
    }
    // The single value of a one-row query run by ExecSQL as the merge result.
    std::string ExecValue(MSSQL& sql, ExecArgs& args) {
        // Result numbers count from 1, so this keeps the rows of the first result. The setting
        // stays in args after the call.
        args.MergeFromQuery = 1;
        EXPECT_TRUE(Exec(sql, args)) << sql.ErrorDescription();
        // EXPECT_TRUE does not stop the function. After a failed run this text makes the caller's
        // comparison fail readably, where reading Records would dereference null.
        if (args.Resultsets.empty() || !args.Resultsets[0].Records) return "<no rows>";
        return std::string(args.Resultsets[0].Records->At(0, 0).Value);
    }

    PostgresServer server_;
    // Undo statements in the order TearDown runs them.
    std::vector<std::string> cleanup_;
};

TEST_P(PostgresTest, SwitchesDatabaseAndUserWhateverTheirNames) {
    // The stems hold the characters that delimit names in both dialects, the double quote and the
    // brackets, plus the single quote that delimits strings. A switch that quotes for the wrong
    // dialect would miss the database or the role.
    const std::string database = MakeDatabase("we\"ird]d'b[x");
    const std::string role = MakeRole("O'Ne\"il]");
    std::unique_ptr<MSSQL> sql = Connection();
    ExecArgs args;
    // Joining both names into one value shows that the two switches hold in the same session at
    // the same time.
    args.Query = "select current_database() || '|' || current_user";
    args.DbUse = database;
    args.User = role;
    EXPECT_EQ(ExecValue(*sql, args), database + "|" + role);

    // A bracket-delimited name means the name inside, as on SQL Server.
    args.DbUse = QuoteSqlServerName(database);
    // With no user given the batch has to run as the login again: the role of the run before must
    // not stick to the object.
    args.User.clear();
    EXPECT_EQ(ExecValue(*sql, args), database + "|" + server_.User);

    // GetList switches the same way.
    EXPECT_EQ(sql->GetList("<sql>select current_user</sql>", database, role, {}), role);
}

TEST_P(PostgresTest, FailedSwitchesNameTheirStage) {
    std::unique_ptr<MSSQL> sql = Connection();
    ExecArgs args;
    args.Query = "select 1";
    args.DbUse = "no such database";
    EXPECT_FALSE(Exec(*sql, args));
    // rfind(text, 0) looks at position 0 only, so a result of 0 means "starts with". The tests
    // below use the same form.
    EXPECT_EQ(sql->ErrorDescription().rfind(
                  "Could not switch the database context to database no such database\r\nError: ", 0),
              0u);
    EXPECT_NE(sql->ErrorDetails().find("does not exist"), std::string::npos) << sql->ErrorDetails();
    EXPECT_EQ(sql->ErrorDetails().rfind("SQL: ", 0), 0u);

    // ";" cannot travel in the ODBC driver's connection string; libpq takes
    // any name, so the server answers that there is no such database.
    args.DbUse = "semi;colon";
    EXPECT_FALSE(Exec(*sql, args));
    if (IsNative()) {
        EXPECT_NE(sql->ErrorDetails().find("database \"semi;colon\" does not exist"), std::string::npos)
            << sql->ErrorDetails();
    } else {
        EXPECT_EQ(sql->ErrorNumber(), kErrorConnectionSetting);
    }

    // The database is cleared so that the user switch is the one thing left to fail.
    args.DbUse.clear();
    // Unless its double quote is doubled, this name would end the quoted identifier early and turn
    // the rest into statements. The message has to show the name unchanged.
    args.User = "nobody\"; drop table x; --";
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorDescription().rfind(
                  "Could not switch the user context to username nobody\"; drop table x; --\r\nError: ", 0),
              0u);
    // The provider error list: description, a space and the native number.
    const std::string& details = sql->ErrorDetails();
    EXPECT_EQ(details.rfind("SQL: ", 0), 0u);
    EXPECT_NE(details.find("does not exist"), std::string::npos) << details;
    // isdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(details.back()))) << details;

    // With EchoError the same failure counts as a successful run, and the error text becomes the
    // output of a single result.
    args.EchoError = true;
    EXPECT_TRUE(Exec(*sql, args));
    ASSERT_EQ(args.Resultsets.size(), 1u);
    EXPECT_NE(args.Resultsets[0].Output.find("does not exist"), std::string::npos);
}

TEST_P(PostgresTest, CallingSqlOfALiveAndOfAGoneSession) {
    std::unique_ptr<SqlConnection> caller = server_.Connect();
    ResultBudget budget(0);
    const RowSet pid = QueryRowSet(*caller, "select pg_backend_pid()", budget);
    // The process id has to be read before the batch starts, because the connection is then busy
    // on the other thread.
    const auto spid = std::stoi(std::string(pid.At(0, 0).Value));

    // The caller is busy with its batch while the lookup runs.
    const std::string batch = "do $$ begin perform pg_sleep(3); end $$ /* the calling batch */";
    // The thread captures caller and batch by reference. Until join() nothing else may touch
    // caller, and both must stay alive.
    std::thread running([&] { caller->Execute(batch); });
    std::unique_ptr<MSSQL> sql = Connection();
    std::string text;
    // The first rounds may come before the batch has reached the server, so the lookup repeats.
    // Its pauses add up to at most 40 * 50 ms = 2 s, less than the 3 s the batch sleeps.
    for (int attempt = 0; attempt < 40 && text != batch; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = sql->GetCallingSQL(spid);
    }
    // Joining comes before the checks and before Close(), which uses the same connection.
    // Destroying a thread that was not joined would terminate the program.
    running.join();
    EXPECT_EQ(text, batch);

    caller->Close();
    // The session needs a moment to leave pg_stat_activity.
    for (int attempt = 0; attempt < 50 && text != kNotAvailable; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        text = sql->GetCallingSQL(spid);
    }
    EXPECT_EQ(text, kNotAvailable);
    // Process ids are positive, so no session can match.
    EXPECT_EQ(sql->GetCallingSQL(-5), kNotAvailable);
}

TEST_P(PostgresTest, SessionKilledMidResultIsARunFailure) {
    std::unique_ptr<MSSQL> sql = Connection();
    ExecArgs args;
    // Rows 1 to 4999 are plain numbers, and row 5000 ends the session that is producing them, so
    // the connection breaks after rows have been made. The cast to int gives both branches of the
    // case one type.
    args.Query =
        "select case when g < 5000 then g else pg_terminate_backend(pg_backend_pid())::int end "
        "from generate_series(1, 10000) g";
    args.MergeFromQuery = 1;
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorDescription().rfind("Could not run SQL \r\nError: ", 0), 0u) << sql->ErrorDescription();
    // The rows that arrived before the break must not be passed off as a result.
    EXPECT_TRUE(args.Resultsets.empty());
    // The object stays usable.
    args.Query = "select 7";
    // The killed session cannot answer, so this value has to come from a new connection that the
    // object opens by itself.
    EXPECT_EQ(ExecValue(*sql, args), "7");
}

TEST_P(PostgresTest, ByteaIsBytesAndTextKeepsItsCharacters) {
    std::unique_ptr<MSSQL> sql = Connection();
    ExecArgs args;
    // The doubled backslash reaches the server as \x, the hex form of bytea: the bytes 00, FF and
    // 41. The last two columns set NULL against an empty string.
    args.Query = "select '\\x00ff41'::bytea as data, 'Grüße €' as word, NULL::bytea as nothing, ''::text as empty";
    args.MergeFromQuery = 1;
    ASSERT_TRUE(Exec(*sql, args)) << sql->ErrorDescription();
    const RowSet& rows = *args.Resultsets[0].Records;
    EXPECT_TRUE(IsBinaryKind(rows.Columns()[0].Kind));
    // The literal is in two parts because \xff followed by A would be read as one longer hex
    // escape. The length 3 is given because the leading zero byte would otherwise end the text at
    // once.
    EXPECT_EQ(rows.At(0, 0).Value, std::string_view("\0\xff" "A", 3));
    EXPECT_EQ(rows.At(0, 1).Value, "Grüße €");
    EXPECT_TRUE(rows.At(0, 2).IsNull);
    // Value cannot tell an empty text from a missing one; IsNull is what separates them.
    EXPECT_FALSE(rows.At(0, 3).IsNull);
    EXPECT_EQ(rows.At(0, 3).Value, "");
}

// The ODBC client fetches bound columns a block of rows at a time; every
// cell must come out as the native client reads it: across block edges, NULL
// in every type, text longer than the size the driver declares (read again
// whole), surrogate pairs in a short varchar, and a second result set.
TEST(PostgresOdbcBlocks, EveryCellAsTheNativeClientReadsIt) {
    // This test compares both clients in one run, so it stands outside the parameterised fixture
    // and does its own skipping. It creates nothing that needs dropping.
    std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
    if (!server) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
    // The moduli spread the odd cells over the rows. long_text is long at i = 1, 701, 1401 and
    // 2101. bin has 20000 bytes at i = 2 and 1802, but at 902 it is NULL, since 902 = 11 * 82 and
    // that case is tested first. b passes the 32-bit range from i = 2148 on. v at i = 2500 has 6
    // characters but 9 UTF-8 bytes, more than the declared 8. The uuid differs from run to run, so
    // the query compares just whether it is there.
    const std::string query =
        "select i, i::bigint * 1000003 as b, (i * 7919 % 100000) / 100.0 as n, (i % 7) / 3.0::float8 as f,"
        " timestamp '2020-01-01' + i * interval '1 second' as ts, i % 2 = 0 as flag,"
        " case when i % 5 = 0 then null else repeat('x', i % 40) end as t,"
        " case when i % 9 = 0 then null else ('n' || i || U&'\\+01F600')::varchar(8) end as v,"
        " case when i % 700 = 1 then repeat('long ', 3000 + i) else 'short' end as long_text,"
        " case when i % 11 = 0 then null when i % 900 = 2 then convert_to(repeat('b', 20000), 'UTF8')"
        " else convert_to(lpad(i::text, 16, '0'), 'UTF8') end as bin,"
        " gen_random_uuid() is not null as u"
        " from generate_series(1, 2500) as i order by i;"
        " select 'second' as s, null::int as z";
    // Each result's rows, from a run that makes it the merge result (the one kept).
    auto rowsOf = [&](const std::string& driver) {
        // A copy, so that the driver chosen for this call does not change the shared settings.
        PostgresServer target = *server;
        target.Driver = driver;
        MSSQL sql(target.Settings());
        sql.SetSqlConnection("test", target.User, "");
        std::vector<std::shared_ptr<RowSet>> sets;
        // A run keeps the rows of its merge result, so two results take two runs: merge 1 yields
        // Resultsets[0] and merge 2 yields Resultsets[1].
        for (const std::int16_t merge : {1, 2}) {
            ExecArgs args;
            args.Query = query;
            args.MergeFromQuery = merge;
            EXPECT_TRUE(Exec(sql, args)) << sql.ErrorDescription();
            EXPECT_EQ(args.Resultsets.size(), 2u);
            // A null entry stands for a run with the wrong number of results. It keeps the index
            // in range and is caught by the ASSERT_TRUE below.
            sets.push_back(args.Resultsets.size() == 2 ? args.Resultsets[merge - 1].Records : nullptr);
        }
        return sets;
    };
    const std::vector<std::shared_ptr<RowSet>> odbc = rowsOf(server->Driver);
    const std::vector<std::shared_ptr<RowSet>> native = rowsOf(kPostgresDriver);
    for (std::size_t set = 0; set < odbc.size(); ++set) {
        ASSERT_TRUE(odbc[set] && native[set]) << "result " << set;
        const RowSet& a = *odbc[set];
        const RowSet& b = *native[set];
        // Equal sizes are required first, because the loops take their bounds from a and index b
        // with them.
        ASSERT_EQ(a.RowCount(), b.RowCount()) << "result " << set;
        ASSERT_EQ(a.ColumnCount(), b.ColumnCount()) << "result " << set;
        for (std::size_t row = 0; row < a.RowCount(); ++row)
            for (std::size_t column = 0; column < a.ColumnCount(); ++column) {
                const Cell x = a.At(row, column), y = b.At(row, column);
                ASSERT_EQ(x.IsNull, y.IsNull) << "row " << row << " column " << a.Columns()[column].Name;
                ASSERT_EQ(x.Value, y.Value) << "row " << row << " column " << a.Columns()[column].Name;
            }
    }
    // Both clients could agree on a wrong value, so a few cells are checked against known ones.
    // Row 0 is i = 1: long_text has 5 * (3000 + 1) = 15005 characters, and v is "n1" followed by
    // the four UTF-8 bytes of U+1F600. Row 1 is i = 2, with the 20000 bytes.
    const RowSet& first = *odbc[0];
    ASSERT_EQ(first.RowCount(), 2500u);
    EXPECT_EQ(first.At(0, 8).Value.size(), 5u * 3001);
    EXPECT_EQ(first.At(1, 9).Value.size(), 20000u);
    EXPECT_EQ(first.At(0, 7).Value, "n1\xF0\x9F\x98\x80");
}

TEST_P(PostgresTest, ByteaBecomesAnInlineImageOnlyWhenItIsAPicture) {
    std::unique_ptr<MSSQL> sql = Connection();
    // The folder has to outlive the reading of the image file below.
    TempFolder home;
    ExecArgs args;
    args.GridFormat = "html";
    args.Home = home.Path();
    // The second value is the eight-byte PNG signature and two zero bytes. No real picture follows
    // it, so the signature alone has to decide.
    args.Query = "select '\\x00ff41'::bytea as data union all select '\\x89504e470d0a1a0a0000'::bytea";
    ASSERT_TRUE(Exec(*sql, args)) << sql->ErrorDescription();
    ASSERT_EQ(args.InlineImages.size(), 1u);
    // The length 10 is given because the value ends in zero bytes, which a plain literal would
    // lose.
    EXPECT_EQ(ReadFile(args.InlineImages[0]), std::string("\x89PNG\r\n\x1A\n\0\0", 10));
    const std::string& html = args.Resultsets.at(0).Output;
    // Bytes that are no picture appear in the cell as 0x and upper-case hex digits.
    EXPECT_NE(html.find("<td class='dt col1'>0x00FF41</td>"), std::string::npos) << html;
    // The page refers to the image by its file name, so the name in the cid link and the name of
    // the listed file must agree.
    EXPECT_NE(html.find("<img src='cid:" + std::filesystem::path(args.InlineImages[0]).filename().string()),
              std::string::npos)
        << html;
}

TEST_P(PostgresTest, BytesThatAreNotUtf8EndInAClearErrorOrValidText) {
    // A SQL_ASCII database stores bytes unchecked; the driver then receives
    // text that is not UTF-8.
    const std::string database = MakeDatabase("ascii");
    // MakeDatabase supplies the unique name and the cleanup entry but offers no choice of
    // encoding, so its database is replaced by one of the same name. The cleanup entry then drops
    // the new one.
    server_.Run("drop database " + QuotePostgresName(database));
    // PostgreSQL allows an encoding or locale that differs from the template's when the template
    // is template0. The C locale goes with any encoding.
    server_.Run("create database " + QuotePostgresName(database) +
                " encoding 'SQL_ASCII' lc_collate 'C' lc_ctype 'C' template template0");
    // The bytes are 63 61 E9: "ca" and then E9, which in UTF-8 opens a three-byte character that
    // never follows.
    server_.Run("create table bytes (t text); insert into bytes values (convert_from('\\x6361e9'::bytea, 'SQL_ASCII'))",
                database);
    std::unique_ptr<MSSQL> sql = Connection();
    ExecArgs args;
    args.Query = "select t from bytes";
    args.DbUse = database;
    args.MergeFromQuery = 1;
    // Drivers may refuse such text or replace the bad byte, and both are accepted. On success just
    // validity and the leading "ca" are checked, as the replacement is the driver's choice.
    if (Exec(*sql, args)) {
        const std::string value(args.Resultsets[0].Records->At(0, 0).Value);
        EXPECT_TRUE(IsValidUtf8(value)) << value;
        EXPECT_EQ(value.substr(0, 2), "ca");
    } else {
        EXPECT_EQ(sql->ErrorDescription().rfind("Could not run SQL \r\nError: ", 0), 0u);
    }
}

// A login as ForceSetUser wants it: no superuser, a member of the calling
// users' roles, and able to read a table that none of them may read.
class HeldUserTest : public PostgresTest {
protected:
    void SetUp() override {
        PostgresTest::SetUp();
        // The base class skips by returning from its own SetUp; without this line the roles would
        // be created on a server that was never set.
        if (IsSkipped()) return;
        login_ = MakeRole("pellora");
        caller_ = MakeRole("clerk");
        other_ = MakeRole("other");
        // The password must match the one HeldConnection passes. Membership in both roles is what
        // lets the login switch to the caller, and also what makes a switch to the other role
        // possible.
        server_.Run("alter role " + QuotePostgresName(login_) + " login password 'pw';" +
                    "grant " + QuotePostgresName(caller_) + ", " + QuotePostgresName(other_) + " to " +
                    QuotePostgresName(login_));
        secret_ = UniqueName("secret");
        mine_ = UniqueName("mine");
        // The login and the other role may read the secret word while the caller may not, so a
        // batch that got out of the caller's role unnoticed would return it. The caller can write
        // to the second table, which shows whether a failed batch left rows behind.
        server_.Run("create table " + secret_ + " (word text); insert into " + secret_ + " values ('swordfish');" +
                    "grant select on " + secret_ + " to " + QuotePostgresName(login_) + ", " +
                    QuotePostgresName(other_) + "; create table " + mine_ + " (n int); grant insert, select on " +
                    mine_ + " to " + QuotePostgresName(caller_));
        // Tables go before the roles that hold rights on them.
        cleanup_.insert(cleanup_.begin(), "drop table if exists " + secret_ + ", " + mine_);
    }
    // MSSQL on the login, holding every user it switches to.
    std::unique_ptr<MSSQL> HeldConnection(const std::string& login) const {
        auto sql = std::make_unique<MSSQL>(server_.Settings());
        // The server's own user connects with an empty password, the role made in SetUp with the
        // one given to it there.
        sql->SetSqlConnection("test", login, login == server_.User ? "" : "pw");
        sql->HoldSwitchedUser(true);
        return sql;
    }
    // Counts over a connection of its own, which sees committed rows only. A row that a failed
    // batch left uncommitted would not show.
    std::string Rows(const std::string& table) const {
        std::unique_ptr<SqlConnection> connection = server_.Connect();
        ResultBudget budget(0);
        return std::string(QueryRowSet(*connection, "select count(*) from " + table, budget).At(0, 0).Value);
    }

    std::string login_, caller_, other_, secret_, mine_;
};

TEST_P(HeldUserTest, EveryWayOutOfTheCallingUserFailsTheBatchWithNoRow) {
    std::unique_ptr<MSSQL> sql = HeldConnection(login_);
    // set_config changes the role from within an ordinary select, so looking for SET or RESET
    // statements would not find each way out. The user has to be checked after a statement has
    // run.
    const std::string escapes[] = {
        "reset role",
        "reset session authorization",
        "set role " + QuotePostgresName(other_),
        "set session authorization " + QuotePostgresName(login_),
        "select set_config('role', " + QuoteSqlString(other_) + ", false)",
        "select set_config('role', 'none', false)",
    };
    for (const std::string& escape : escapes) {
        ExecArgs args;
        args.User = caller_;
        args.MergeFromQuery = 1;
        // Rows read before the escape are not returned either, and what the
        // batch wrote before it is rolled back.
        args.Query = "insert into " + mine_ + " values (1); select n from " + mine_ + "; " + escape +
                     "; select word from " + secret_;
        EXPECT_FALSE(Exec(*sql, args)) << escape;
        EXPECT_EQ(sql->ErrorNumber(), kErrorUserChanged) << escape << ": " << sql->ErrorDescription();
        // The insert and the first select are statements 1 and 2, and the escape is statement 3.
        // Naming it shows that the batch stopped there, before the select on the secret table.
        EXPECT_NE(sql->ErrorDescription().find("The batch may not change the user it runs as: after its statement 3 "
                                               "the session no longer ran as " + caller_),
                  std::string::npos)
            << sql->ErrorDescription();
        EXPECT_TRUE(args.Resultsets.empty()) << escape;
        // GetList reports the failure by throwing, where Exec returns false and sets the error.
        // Here the escape is the first statement.
        EXPECT_THROW(sql->GetList("<sql>" + escape + "; select word from " + secret_ + "</sql>", "", caller_, {}),
                     PelloraError)
            << escape;
    }
    // All six Exec batches began with an insert, so a single one that was not rolled back would
    // show here.
    EXPECT_EQ(Rows(mine_), "0");
}

TEST_P(HeldUserTest, BatchesThatKeepTheUserRunAsBefore) {
    std::unique_ptr<MSSQL> sql = HeldConnection(login_);
    ExecArgs args;
    args.User = caller_;
    // Semicolons inside a comment, a string and a dollar-quoted string must not split the batch,
    // and the empty statement between ";;" gives no result. That leaves six: insert, select,
    // begin, insert, commit and the count.
    args.Query = "/*<title>T</title>*/ insert into " + mine_ + " values (1), (2);; -- ; a comment\n"
                 "select 'a;b' as v, $$c;d$$ as w, current_user as who; begin; insert into " + mine_ +
                 " values (3); commit; select count(*) from " + mine_ + ";";
    ASSERT_TRUE(Exec(*sql, args)) << sql->ErrorDescription();
    ASSERT_EQ(args.Resultsets.size(), 6u);
    EXPECT_EQ(args.Resultsets[0].RowsAffected, 2);
    EXPECT_NE(args.Resultsets[1].Output.find("a;b"), std::string::npos) << args.Resultsets[1].Output;
    EXPECT_NE(args.Resultsets[1].Output.find("c;d"), std::string::npos);
    EXPECT_NE(args.Resultsets[1].Output.find(caller_), std::string::npos);
    // The last result counts the two rows of the first insert and the one committed inside the
    // batch's own transaction.
    EXPECT_NE(args.Resultsets[5].Output.find('3'), std::string::npos) << args.Resultsets[5].Output;
    EXPECT_EQ(sql->GetList("<sql>select current_user</sql>", "", caller_, {}), caller_);

    // What the calling user may not read stays out of reach as before.
    args.Query = "select word from " + secret_;
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_NE(sql->ErrorDescription().find("permission denied"), std::string::npos) << sql->ErrorDescription();
}

TEST_P(HeldUserTest, AFailedHeldBatchKeepsNothingAndTheSessionGoesOn) {
    // The limit of 100000 bytes is far below the 1000 * 1000 characters that the first failing
    // batch asks for.
    ClientSettings settings = server_.Settings();
    settings.MaxResultBytes = 100000;
    // The connection is made directly, without MSSQL, so that every batch below runs on this one
    // session and shows the state the failure before it left.
    std::unique_ptr<SqlConnection> session = CreateConnection(MapConnection(SqlLogin("test", login_, "pw"), settings));
    session->Open({});
    const auto run = [&](const std::string& sql) {
        ResultBudget budget(0);
        const RowSet rows = QueryRowSet(*session, sql, budget);
        // Statements such as "set role" return no row, so an empty string stands for that case.
        return rows.RowCount() == 0 ? std::string() : std::string(rows.At(0, 0).Value);
    };
    // The order matters: the role is taken first and then held. Changing it afterwards would count
    // as leaving the held user.
    run("set role " + QuotePostgresName(caller_));
    session->HoldUser();
    // Each batch fails with the session in a different state: a result half read, a copy out or in
    // that has to be ended before the next query, and a transaction the batch opened itself and
    // left failed.
    const std::string failing[] = {
        "select repeat('x', 1000) from generate_series(1, 1000)",  // past MaxResultBytes while read
        "copy " + mine_ + " to stdout",
        "copy " + mine_ + " from stdin",
        "begin; insert into " + mine_ + " values (9); select 1/0",
    };
    for (const std::string& batch : failing) {
        SCOPED_TRACE(batch);
        EXPECT_THROW(run("insert into " + mine_ + " values (1); " + batch), PelloraError) << batch;
        // One value checks three things: the session still answers, the insert before the failure
        // is gone (the 0), and the session still runs as the caller.
        EXPECT_EQ(run("select count(*) || current_user from " + mine_), "0" + caller_) << batch;
    }
}

TEST_P(HeldUserTest, ASuperuserLoginAndTheOdbcClientAreRefused) {
    ExecArgs args;
    args.User = caller_;
    args.Query = "select 1";
    const auto refused = [&](MSSQL& sql, std::int32_t number) {
        EXPECT_FALSE(Exec(sql, args));
        EXPECT_EQ(sql.ErrorNumber(), number) << sql.ErrorDescription();
        // The refusal counts as a failed user switch, so it comes before anything of the batch
        // runs.
        EXPECT_EQ(sql.ErrorDescription().rfind("Could not switch the user context to username " + caller_, 0), 0u);
        EXPECT_TRUE(args.Resultsets.empty());
    };
    std::unique_ptr<MSSQL> superuser = HeldConnection(server_.User);
    refused(*superuser, kErrorSuperuserLogin);
    EXPECT_NE(superuser->ErrorDescription().find("The login " + server_.User + " is a superuser or a member of one"),
              std::string::npos);

    // psqlODBC would take a batch whole: the user could not be checked between its statements.
    auto odbc = std::make_unique<MSSQL>(PostgresServer::FromEnvironment()->Settings());
    odbc->SetSqlConnection("test", login_, "pw");
    odbc->HoldSwitchedUser(true);
    refused(*odbc, kErrorSwitchNotSupported);

    // A member of a superuser role is as good as one.
    const std::string admin = MakeRole("admin");
    server_.Run("alter role " + QuotePostgresName(admin) + " superuser; grant " + QuotePostgresName(admin) + " to " +
                QuotePostgresName(login_));
    refused(*HeldConnection(login_), kErrorSuperuserLogin);
}

// Only the native client can hold a user; the refusal of ODBC is one of its tests.
INSTANTIATE_TEST_SUITE_P(Clients, HeldUserTest, ::testing::Values(Client::Native),
                         [](const auto&) { return "Native"; });

TEST_P(PostgresTest, ProcedureCallsAndTransactions) {
    // The table name goes into the statements unquoted, so its stem has to be a plain lower-case
    // word.
    const std::string table = UniqueName("notes");
    const std::string procedure = UniqueName("add_note");
    server_.Run("create table " + table + " (who text, what text)");
    cleanup_.push_back("drop table if exists " + table);
    server_.Run("create procedure " + QuotePostgresName(procedure) + "(who text, what text) language sql as $$ " +
                "insert into " + table + " values (who, what) $$");
    // The body is stored as a string, so PostgreSQL records no dependency on the table and the
    // table can be dropped before the procedure.
    cleanup_.push_back("drop procedure if exists " + QuotePostgresName(procedure));

    std::unique_ptr<SqlConnection> connection = server_.Connect();
    // A parameter name may carry the "@" of SQL Server or not. The first value has a quote and a
    // comment mark and must arrive as data; the second has 4000 characters, the longest accepted
    // length, as the next call with 4001 shows.
    connection->CallProcedure(procedure, {{"@who", "O'Neil; --"}, {"what", std::string(4000, 'w')}});
    EXPECT_THROW(connection->CallProcedure(procedure, {{"who", "x"}, {"what", std::string(4001, 'w')}}),
                 PelloraError);
    // An argument name that is not a plain identifier is refused instead of becoming part of the
    // call.
    EXPECT_THROW(connection->CallProcedure(procedure, {{"who) --", "x"}}), PelloraError);

    connection->BeginTransaction();
    connection->CallProcedure(procedure, {{"who", "rolled back"}, {"what", ""}});
    connection->Rollback();
    connection->BeginTransaction();
    // The empty text has to arrive as empty and not as NULL: its length is expected to be 0 below.
    connection->CallProcedure(procedure, {{"who", "kept"}, {"what", ""}});
    connection->Commit();

    ResultBudget budget(0);
    const RowSet rows = QueryRowSet(*connection, "select who, length(what) from " + table + " order by who", budget);
    // Neither the refused calls nor the rolled back one left a row. The expected order is that of
    // bytes, in which the capital O comes before k, so it relies on the collation of the server.
    EXPECT_EQ(ColumnValues(rows, 0), (std::vector<std::string>{"O'Neil; --", "kept"}));
    EXPECT_EQ(ColumnValues(rows, 1), (std::vector<std::string>{"4000", "0"}));
}

TEST_P(PostgresTest, DatabaseListAndDialect) {
    const std::string database = MakeDatabase("listed");
    std::unique_ptr<MSSQL> sql = Connection();
    const std::vector<std::string> names = sql->GetDatabaseList();
    EXPECT_NE(std::find(names.begin(), names.end(), database), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
    // is_sorted compares std::string by bytes, so upper case comes before lower case; a list in a
    // language's order could fail here.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(server_.Connect()->Dialect(), SqlDialect::PostgreSQL);
}

TEST_P(PostgresTest, PasswordsAreCheckedAndMayHoldAnyCharacter) {
    // The cluster trusts only its superuser; other roles log in with a password.
    const std::string role = UniqueName("login");
    // The characters are those that end or quote a value in a connection string or in SQL, so each
    // layer that passes the password on has to quote it its own way.
    const std::string password = "se;c}r\"e't=";
    server_.Run("create role " + QuotePostgresName(role) + " login password " + QuoteSqlString(password));
    cleanup_.push_back("drop role if exists " + QuotePostgresName(role));

    auto sql = std::make_unique<MSSQL>(server_.Settings());
    sql->SetSqlConnection("test", role, password);
    // The empty user asks for no switch, so current_user is the login itself.
    EXPECT_EQ(sql->GetList("<sql>select current_user</sql>", "postgres", "", {}), role);

    // The object has just connected with the right password. The new login must replace that one,
    // or the run would succeed.
    sql->SetSqlConnection("test", role, "wrong");
    ExecArgs args;
    args.Query = "select 1";
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorDescription().rfind("ADO connection to SQL Server could not be established.", 0), 0u);
    // The message may be shown to users, so it must not repeat the password.
    EXPECT_EQ(sql->ErrorDescription().find("wrong"), std::string::npos);
}

TEST_P(PostgresTest, UserNamesAndPasswordsReachTheServerAsTheyAre) {
    // Braces, which ODBC quotes with, and a trailing tab, which readers of
    // connection strings trim; then every separator of those strings and
    // outer spaces.
    const std::string plainRole = UniqueName("plain login");
    const std::string plainPassword = "{p}w\t";
    const std::string oddRole = UniqueName(" o;d=d}{ login");
    const std::string oddPassword = " p;w={d}} ";
    // These roles need a login and a password, so they are created here and not by MakeRole. Each
    // drop is registered as soon as its role exists.
    for (const auto& [role, password] : {std::pair{plainRole, plainPassword}, std::pair{oddRole, oddPassword}}) {
        server_.Run("create role " + QuotePostgresName(role) + " login password " + QuoteSqlString(password));
        cleanup_.push_back("drop role if exists " + QuotePostgresName(role));
    }

    auto sql = std::make_unique<MSSQL>(server_.Settings());
    sql->SetSqlConnection("test", plainRole, plainPassword);
    // Both clients must pass this pair. A trimmed tab or a misread brace would make the password
    // wrong and the login fail.
    EXPECT_EQ(sql->GetList("<sql>select current_user</sql>", "", "", {}), plainRole);

    sql->SetSqlConnection("test", oddRole, oddPassword);
    ExecArgs args;
    args.Query = "select current_user";
    if (IsNative()) {
        EXPECT_EQ(ExecValue(*sql, args), oddRole);
        return;
    }
    // psqlODBC takes braces only around the password: a user name with ";"
    // is refused before the driver sees it.
    EXPECT_FALSE(Exec(*sql, args));
    EXPECT_EQ(sql->ErrorNumber(), kErrorConnectionSetting);
    // "p;w" occurs in the password but not in the user name, so finding it would mean the message
    // gives the password away.
    EXPECT_EQ(sql->ErrorDescription().find("p;w"), std::string::npos);
}

// HeldUserTest derives from this fixture but is a suite of its own, so these values do not reach
// it. The lambda makes the client's name the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Clients, PostgresTest, ::testing::Values(Client::Odbc, Client::Native),
                         [](const auto& param) { return param.param == Client::Odbc ? "Odbc" : "Native"; });

}  // namespace
}  // namespace pellora::test
