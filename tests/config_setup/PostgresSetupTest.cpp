// The extension's setup against the throw-away cluster: each test has a
// database of its own, set up through libpq and through the PostgreSQL ODBC
// driver. The daemon is not running: a call that passes the extension's
// checks ends trying to reach it, which tells it apart from a refusal.
#include "config/setup/ProcedureSetup.h"
#include "support/TempFolder.h"
#include "support/postgres/PostgresServer.h"

#include "common/Error.h"
#include "server/query/SqlDialect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace pellora::config {
namespace {

// No socket exists at this path, so a call that gets through the extension's checks fails in a
// known way, even on a machine where a daemon happens to run.
constexpr const char* kUnreachable = "SET pellora.unix_socket = '/nonexistent/pellora.sock'";
// Pieces of error text that tell the two outcomes apart: this one means the extension refused the
// query, the next that it let the query through and then found no daemon.
constexpr const char* kTempRefusal = "cannot use temporary tables";
constexpr const char* kNotReached = "could not reach Pellora";
// The server reads the file itself, at the path its own setting names, so this shows the key as
// the extension's side sees it.
constexpr const char* kReadKey = "select pg_read_file(current_setting('pellora.api_key_file'))";

// The parameter chooses the client that the setup runs through: false for libpq, true for the ODBC
// driver. Queries that check the outcome go through the PostgresServer helper instead.
class PostgresSetupTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        found_ = test::PostgresServer::FromEnvironment();
        // A skip in SetUp also keeps the test body from running, so no test reaches Server() while
        // found_ is empty.
        if (!found_) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        database_ = test::UniqueName("setup");
        found_->Run("CREATE DATABASE " + database_);
        // The cluster's one key file would be shared by the tests running at once.
        found_->Run("ALTER DATABASE " + database_ + " SET pellora.api_key_file = '" + database_ + ".key'");
    }

    // Valid only once SetUp has found a server, since the optional is dereferenced unchecked.
    const test::PostgresServer& Server() const { return *found_; }

    // The superuser, through libpq or (the parameter) the ODBC driver.
    SetupTarget Target() const {
        SetupTarget target;
        target.Driver = GetParam() ? Server().Driver : "postgresql";
        target.DataSource = Server().DataSource();
        target.Server = "test";
        target.Trusted = false;
        target.User = Server().User;
        return target;
    }

    // Leaving the key empty makes InstallProcedure create one and return it; a given key is used
    // as it stands.
    SetupChoices Choices(AccessType access, bool allowTempTables, std::string key = {}) const {
        SetupChoices choices;
        choices.Database = database_;
        choices.Access = access;
        choices.AllowTempTables = allowTempTables;
        choices.ApiKey = std::move(key);
        choices.InstallRoot = PELLORA_SOURCE_DIR "/install";
        return choices;
    }

    // Returns the first column of the first row. No row at all also gives an empty string, so a
    // query must be written so that the two cannot be confused, as count(*) is.
    std::string Value(const std::string& sql) const {
        std::unique_ptr<SqlConnection> connection = Server().Connect(database_);
        ResultBudget budget(0);
        const RowSet rows = QueryRowSet(*connection, sql, budget);
        return rows.RowCount() == 0 ? std::string() : std::string(rows.At(0, 0).Value);
    }

    // The error of one sp_sendPLR call made after `setup` in a new session of `connection`.
    static std::string CallError(SqlConnection& connection, const std::vector<std::string>& setup,
                                 const std::string& query) {
        // The setup statements share the connection with the call, because SET and temporary
        // tables last only for their session.
        for (const std::string& sql : setup) connection.Execute(sql);
        try {
            // The results are read to the end inside the try block, so an error that comes up
            // while rows are fetched is caught as well as one from Execute.
            std::unique_ptr<SqlBatch> batch =
                connection.Execute("select * from sp_sendPLR(query => " + QuoteSqlString(query) + ")");
            while (batch->HasResult()) batch->NextResult();
        } catch (const PelloraError& error) {
            return error.Description();
        }
        // Contains none of the fragments the tests look for, so a call that unexpectedly succeeds
        // fails their checks.
        return "(no error)";
    }

    std::string SuperuserCallError(const std::vector<std::string>& setup, const std::string& query) const {
        std::unique_ptr<SqlConnection> connection = Server().Connect(database_);
        // The unreachable socket is set before anything else, so no statement of a test can run
        // without it.
        std::vector<std::string> statements{kUnreachable};
        statements.insert(statements.end(), setup.begin(), setup.end());
        return CallError(*connection, statements, query);
    }

    std::optional<test::PostgresServer> found_;
    std::string database_;
};

TEST_P(PostgresSetupTest, CreatesThenUpdatesAndHandsTheKeyToTheDatabase) {
    const std::string made = InstallProcedure(Target(), Choices(AccessType::Public, false));
    // No key was given, so this is the length of the one the setup made up.
    EXPECT_EQ(made.size(), 48u);
    EXPECT_EQ(Value("select count(*) from pg_extension where extname = 'pellora'"), "1");
    // The key file holds the key and a closing line feed, which the comparison has to include.
    EXPECT_EQ(Value(kReadKey), made + "\n");

    // Again, now with the section's own key: the extension is updated, not created twice.
    const std::string own = "section-key-0123456789abcdef";
    EXPECT_EQ(InstallProcedure(Target(), Choices(AccessType::Public, false, own)), own);
    EXPECT_EQ(Value(kReadKey), own + "\n");
}

TEST_P(PostgresSetupTest, SysAdminsOnlyRevokesFromPublicAndAllUsersGrantsAgain) {
    const std::string role = test::UniqueName("clerk");
    const std::string password = "clerk-password-1";
    Server().Run("CREATE ROLE " + role + " LOGIN PASSWORD " + QuoteSqlString(password));
    // A role's settings take effect at login, so they reach the clerk without a SET in the
    // session.
    Server().Run("ALTER ROLE " + role + " SET pellora.unix_socket = '/nonexistent/pellora.sock'");
    InstallProcedure(Target(), Choices(AccessType::Sysadmin, false));

    SetupTarget clerk = Target();
    // The ordinary user always comes in through libpq; the parameter varies only the setup.
    clerk.Driver = "postgresql";
    clerk.User = role;
    clerk.Password = password;
    // Opens a new session on each call, so the checks before and after the grant do not share any
    // session state.
    auto clerkCallError = [&] {
        std::unique_ptr<SqlConnection> connection = ConnectToInstance(clerk);
        // The target names no database, so the session has to be moved to the one the extension
        // was set up in.
        connection->SetDefaultDatabase(database_);
        return CallError(*connection, {}, "select 1");
    };
    // PostgreSQL folds unquoted names to lower case, so the message says sp_sendplr.
    EXPECT_NE(clerkCallError().find("permission denied for function sp_sendplr"), std::string::npos);
    // A superuser bypasses privilege checks, so revoking from PUBLIC does not stop this call.
    EXPECT_NE(SuperuserCallError({}, "select 1").find(kNotReached), std::string::npos);

    // Running the setup again with the other choice must undo the earlier revoke.
    InstallProcedure(Target(), Choices(AccessType::Public, false));
    const std::string afterGrant = clerkCallError();
    EXPECT_EQ(afterGrant.find("permission denied"), std::string::npos) << afterGrant;
    EXPECT_NE(afterGrant.find(kNotReached), std::string::npos) << afterGrant;
}

TEST_P(PostgresSetupTest, TemporaryTablesAreRefusedUntilAllowed) {
    InstallProcedure(Target(), Choices(AccessType::Public, false));
    const std::vector<std::string> scratch{"create temp table scratch_rows (n int)"};
    // The table was created as scratch_rows, and unquoted names ignore case, so the spelling
    // Scratch_Rows has to be refused too.
    EXPECT_NE(SuperuserCallError(scratch, "select n from Scratch_Rows").find(kTempRefusal), std::string::npos);
    // The refusal needs both halves: here the session has a temporary table but the query does not
    // name it, and in the next check the query names it but the session has none. Both calls go
    // through.
    EXPECT_NE(SuperuserCallError(scratch, "select 1").find(kNotReached), std::string::npos);
    EXPECT_NE(SuperuserCallError({}, "select n from scratch_rows").find(kNotReached), std::string::npos);

    InstallProcedure(Target(), Choices(AccessType::Public, true));
    EXPECT_NE(SuperuserCallError(scratch, "select n from scratch_rows").find(kNotReached), std::string::npos);

    // The database's setting reaches an ordinary caller too, who cannot set it.
    const std::string role = test::UniqueName("clerk");
    Server().Run("CREATE ROLE " + role + " LOGIN PASSWORD 'clerk-password-2'");
    Server().Run("ALTER ROLE " + role + " SET pellora.unix_socket = '/nonexistent/pellora.sock'");
    SetupTarget clerk = Target();
    clerk.Driver = "postgresql";
    clerk.User = role;
    clerk.Password = "clerk-password-2";
    std::unique_ptr<SqlConnection> connection = ConnectToInstance(clerk);
    connection->SetDefaultDatabase(database_);
    // The clerk creates the table in its own session, and the call gets as far as the missing
    // daemon without the clerk having set anything.
    const std::string clerkError = CallError(*connection, scratch, "select n from scratch_rows");
    EXPECT_NE(clerkError.find(kNotReached), std::string::npos) << clerkError;
}

TEST_P(PostgresSetupTest, AFailedStepRollsEverythingBack) {
    try {
        InstallProcedure(Target(), Choices(AccessType::Public, false, "short"));
        FAIL() << "a key of five characters was taken";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.Title(), "SQL Error");
        const std::string text = error.what();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // text begins with the failure line. The server's reason comes after it.
        EXPECT_EQ(text.rfind(std::string(kCreateFailure) + "\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("printable characters"), std::string::npos) << text;
        EXPECT_EQ(text.find("short"), std::string::npos) << "the key is shown: " << text;
    }
    // The extension must be gone again, although the key is refused during a setup that would also
    // have created it.
    EXPECT_EQ(Value("select count(*) from pg_extension where extname = 'pellora'"), "0");
}

// The database's name reaches ALTER DATABASE quoted: capitals, a blank and
// double quotes all belong to the one name.
TEST_P(PostgresSetupTest, DatabaseNameIsQuoted) {
    SetupChoices choices = Choices(AccessType::Public, true);
    // With a database_ of setup_1 the name is Odd "setup_1" Name, which in a statement must be
    // written as "Odd ""setup_1"" Name".
    choices.Database = "Odd \"" + database_ + "\" Name";
    Server().Run("CREATE DATABASE " + QuotePostgresName(choices.Database));
    // SetUp gave a key file only to the database it made; this second one needs its own, so that
    // it does not share the cluster's.
    Server().Run("ALTER DATABASE " + QuotePostgresName(choices.Database) + " SET pellora.api_key_file = '" +
                 database_ + "-odd.key'");
    InstallProcedure(Target(), choices);
    std::unique_ptr<SqlConnection> connection = Server().Connect();
    ResultBudget budget(0);
    // A setrole of 0 marks a setting that holds for the database whatever the role. The catalog is
    // shared by the whole cluster, so it can be read from another database.
    const RowSet rows = QueryRowSet(*connection,
                                    "select s.setconfig::text from pg_db_role_setting s join pg_database d "
                                    "on d.oid = s.setdatabase where s.setrole = 0 and d.datname = " +
                                        QuoteSqlString(choices.Database),
                                    budget);
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_NE(std::string(rows.At(0, 0).Value).find("pellora.allow_temp_tables=on"), std::string::npos);
}

TEST_P(PostgresSetupTest, UnknownDatabaseIsTheSwitchStepsFailure) {
    SetupChoices choices = Choices(AccessType::Public, false);
    // SetUp created only database_, so the server is reachable and the login works, but the
    // database to switch to does not exist.
    choices.Database = database_ + "_missing";
    try {
        InstallProcedure(Target(), choices);
        FAIL() << "set up in a database that does not exist";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.Title(), "SQL Error");
        EXPECT_EQ(std::string(error.what()).rfind(SwitchDatabaseFailure(choices.Database) + "\r\n", 0), 0u)
            << error.what();
    }
}

TEST_P(PostgresSetupTest, ListsDatabasesWithoutTemplates) {
    const std::vector<std::string> names = ListDatabases(Target());
    EXPECT_NE(std::find(names.begin(), names.end(), database_), names.end());
    // A cluster normally has both postgres and template1 from the start, so one shows that
    // ordinary databases are listed and the other that templates are left out.
    EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "template1"), names.end());
}

TEST_P(PostgresSetupTest, UnreachableServerIsAConnectionError) {
    SetupTarget target = Target();
    // An address that starts with a slash is taken as a folder of Unix sockets, so the attempt
    // fails at once without any name lookup or network wait.
    target.DataSource = "/nonexistent/socket/folder:5432";
    try {
        ListDatabases(target);
        FAIL() << "listed the databases of no server";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.Title(), "Connection Error");
        EXPECT_EQ(std::string(error.what()).rfind(ConnectionFailureText(""), 0), 0u) << error.what();
        // The text has to be longer than the fixed opening, so that the client's own reason
        // follows it.
        EXPECT_GT(std::string(error.what()).size(), ConnectionFailureText("").size());
    }
}

// The settings setup-db makes carry names from the settings file: the
// server's own parser reads each literal back as the text, under either
// setting of standard_conforming_strings.
TEST(PostgresTextLiteral, TheServerReadsBackTheTextItself) {
    PELLORA_REQUIRE_POSTGRES(server);
    std::unique_ptr<SqlConnection> connection = server.Connect();
    ResultBudget budget(0);
    // With the setting off, a backslash inside an ordinary literal is an escape character; with it
    // on, it stands for itself. A literal has to read the same in both.
    for (const std::string conforming : {"on", "off"}) {
        connection->Execute("SET standard_conforming_strings = " + conforming);
        // The texts that end in a backslash or hold a quote are the hard ones: badly quoted, they
        // would swallow the closing quote or end the literal early.
        for (const std::string text : {"plain", "O'Brien", "back\\slash\\", "'; DROP TABLE x; --", "\\'", ""}) {
            const RowSet rows = QueryRowSet(*connection, "SELECT " + PostgresTextLiteral(text), budget);
            EXPECT_EQ(std::string(rows.At(0, 0).Value), text) << conforming << ": " << text;
        }
    }
}

// Runs every test of the suite twice, first through libpq and then through ODBC, and puts the
// client's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Clients, PostgresSetupTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& tested) { return tested.param ? "Odbc" : "Libpq"; });

}  // namespace
}  // namespace pellora::config
