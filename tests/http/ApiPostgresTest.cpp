// End to end through real parts: psql calls sp_sendPLR in the test cluster,
// the extension posts to a `pellora serve` process, the pipeline runs the
// query back against the same cluster through libpq as the calling user (once
// through ODBC as Pellora's own login) and the mail reaches the loopback SMTP
// server. Then the daemon under load, busy, killed and stopped.
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "support/SmtpServer.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>
#include <set>
#include <thread>

namespace pellora::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own database, roles, installation folder and SMTP server from the fixture,
// then starts a daemon and sends it requests, either through psql and the extension or directly
// over HTTP. What happened is read back from psql's output, the mails received, the daemon's log
// and the database itself. The order matters: the SMTP server's port goes into the settings file,
// the file must be there before the daemon starts, and the daemon's port goes into the database's
// settings. Tests that need other daemon settings rewrite the file before starting it.
constexpr const char* kInstanceKey = "instance-key-4f1c9e2b7a6d";
constexpr const char* kPassword = "clerk-pw-1";
constexpr const char* kLoginPassword = "pellora-pw-1";

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Names,
// passwords and setting values all go through it on their way into a statement.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// Joins every text part of a message, plain or HTML, so a search finds a value in whichever part
// carries it, and a check that a name is absent covers them all.
std::string TextOf(const MimeNode& node) {
    std::string text;
    for (const MimeNode* leaf : node.Leaves())
        if (leaf->ContentType.rfind("text/", 0) == 0) text += leaf->Body;
    return text;
}

// A database of its own with sample rows, the extension installed from the
// installation script, and an installation folder whose SQL Server section
// reaches this database and whose mail goes to a loopback SMTP server.
class PostgresDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<PostgresServer> found = PostgresServer::FromEnvironment();
        // Skipping here leaves database_ empty, which is how TearDown, run even after a skip,
        // knows there is nothing to drop.
        if (!found) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        pg_ = *found;
        // Roles belong to the whole cluster and not to one database, so they need unique names as
        // much as the database does.
        database_ = UniqueName("pellora_api");
        clerk_ = UniqueName("clerk");
        login_ = UniqueName("pellora");
        instance_ = UniqueName("inst");
        pg_.Run("CREATE ROLE " + clerk_ + " LOGIN PASSWORD " + Quoted(kPassword));
        // Pellora's login: no superuser, a member of each calling user's role.
        pg_.Run("CREATE ROLE " + login_ + " LOGIN PASSWORD " + Quoted(kLoginPassword) + "; GRANT " + clerk_ + " TO " +
                login_);
        // CREATE DATABASE cannot run inside a transaction block, so it has a call of its own,
        // apart from the tables that follow.
        pg_.Run("CREATE DATABASE " + database_);
        // The clerk may insert into audit so that a query sent with a mail can leave a trace: a
        // row there proves that the query ran.
        pg_.Run("CREATE TABLE sales(region text, amount integer);"
                "INSERT INTO sales VALUES ('North', 1200), ('South', 3400);"
                "CREATE TABLE audit(n integer);"
                "GRANT SELECT ON sales TO " + clerk_ + "; GRANT INSERT, SELECT ON audit TO " + clerk_,
                database_);
        // The script goes through psql as a file; with ON_ERROR_STOP set, its first failing
        // statement gives a nonzero exit code, which stops the test before it begins.
        const ProgramResult script =
            Psql("postgres", "", {"-f", std::string(PELLORA_SOURCE_DIR) + "/install/sp_sendPLR_create_postgresql.sql"});
        ASSERT_EQ(script.ExitCode, 0) << script.Err;
        // Must come before WriteSettings, which writes this server's port into the mail section.
        smtp_ = std::make_unique<SmtpServer>();
        WriteSettings();
    }

    void TearDown() override {
        // The daemon goes first so that it no longer uses the database being dropped.
        daemon_.reset();
        if (database_.empty() || !PostgresServer::FromEnvironment()) return;
        // FORCE ends sessions still open on the database, such as a query left running by a
        // timed-out call. The roles can only be dropped afterwards: their grants and the functions
        // they own live in this database and would block it.
        pg_.Run("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        pg_.Run("DROP ROLE IF EXISTS " + clerk_);
        pg_.Run("DROP ROLE IF EXISTS " + login_);
        for (const std::string& role : roles_) pg_.Run("DROP ROLE IF EXISTS " + role);
    }

    // The daemon logs in as Pellora's login through libpq and, with
    // ForceSetUser, runs every query as the calling user in the calling
    // database. `forceSetUser` false: through ODBC, as the login itself.
    void WriteSettings(const std::string& admin = "ApiWorkers=4\r\nApiWaiting=8\r\nApiWaitSeconds=60\r\n",
                       bool forceSetUser = true) {
        // `admin` replaces the default daemon settings as a whole: a test that passes just
        // ApiWorkers and ApiWaiting gets the built-in ApiWaitSeconds. Port 0 lets the system pick
        // a free port, which the tests then ask the daemon object for.
        install_.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n" + admin + "\r\n[SQL:" + instance_ +
                               "]\r\nDriver=" + (forceSetUser ? std::string(kPostgresDriver) : pg_.Driver) +
                               "\r\nDataSource=" + pg_.DataSource() + "\r\nConnectionType=Sql\r\nSqlUsername=" +
                               login_ + "\r\nSqlPassword=" + EncryptString(kLoginPassword, kApiTestKey) +
                               "\r\nForceSetUser=" + (forceSetUser ? "1" : "0") + "\r\nPrimaryMailServer=Main\r\n" +
                               ApiInstallation::KeyLine(kInstanceKey) +
                               "\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                               std::to_string(smtp_->Port()) +
                               "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
    }

    // Starts the daemon and points the test database at it with the instance's key.
    void StartDaemon() {
        // On a second call the new process is started before the old object is destroyed, so a
        // test that restarts the daemon has to see the first one exit beforehand.
        daemon_ = std::make_unique<DaemonProcess>(install_.Root());
        ConnectDatabase(instance_, kInstanceKey);
    }

    void ConnectDatabase(const std::string& instance, const std::string& key) {
        // Settings made with ALTER DATABASE apply to sessions opened later. Every Psql call opens
        // a new one, so the next call already sees them, including the one below that stores the
        // key in the file named here. Calling this again replaces the instance and the key without
        // touching the daemon.
        const std::string settings = "ALTER DATABASE " + database_ + " SET pellora.url = " +
                                     Quoted("http://127.0.0.1:" + std::to_string(daemon_->Port())) + ";" +
                                     "ALTER DATABASE " + database_ + " SET pellora.sql_server = " + Quoted(instance) +
                                     "; ALTER DATABASE " + database_ + " SET pellora.api_key_file = " +
                                     Quoted(database_ + ".key");
        pg_.Run(settings);
        const ProgramResult set = Psql(pg_.User, "", {"-c", "SELECT pellora_set_api_key(" + Quoted(key) + ")"});
        ASSERT_EQ(set.ExitCode, 0) << set.Err;
    }

    ProgramResult Psql(const std::string& user, const std::string& password, std::vector<std::string> arguments) {
        // -X ignores any personal psqlrc, and -q, -A and -t leave the bare values, so the output
        // can be compared exactly, as in "Mail sent" and a line end. ON_ERROR_STOP keeps later
        // commands from running after one has failed.
        std::vector<std::string> command{std::string(PELLORA_PG_BINDIR) + "/psql", "-X", "-q", "-A", "-t",
                                         "-v", "ON_ERROR_STOP=1", "-h", pg_.Host, "-p", pg_.Port, "-U", user,
                                         "-d", database_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // The password travels in the environment instead of the argument list; an empty one adds
        // no variable.
        return RunProgram(command, password.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"PGPASSWORD=" + password});
    }

    // sp_sendPLR called by the clerk with the given named arguments.
    // `before` runs first in the same session.
    ProgramResult CallAsClerk(const std::string& namedArguments, const std::string& before = {}) {
        // Each -c is sent as a command of its own, in order and in one session, so a SET in
        // `before` is already in force when the call starts.
        std::vector<std::string> commands;
        if (!before.empty()) commands = {"-c", before};
        commands.insert(commands.end(), {"-c", "SELECT * FROM sp_sendPLR(" + namedArguments + ")"});
        return Psql(clerk_, kPassword, commands);
    }

    // Goes around psql and the extension and posts to the daemon directly, with the instance's
    // section name and key filled in. It changes only its own copy of the arguments, so several
    // threads can call it at once. The port is a parameter so that a test can note it before it
    // signals the daemon.
    HttpAnswer PostRequest(const json& arguments, int port) {
        json body = arguments;
        body["SqlServer"] = instance_;
        return Call(port, Request("POST", "/message/sendmailmssql", body.dump(), Bearer(kInstanceKey)));
    }

    // How many backends run a statement containing `marker`.
    int RunningStatements(const std::string& marker) {
        // The view lists the sessions of the whole cluster, so it does not matter which database
        // this connects to. The text of this very query contains the marker too, which is why its
        // own backend is left out of the count.
        std::unique_ptr<SqlConnection> connection = pg_.Connect();
        ResultBudget budget(0);
        const RowSet rows = QueryRowSet(*connection,
                                        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE " +
                                            Quoted("%" + marker + "%") + " AND pid <> pg_backend_pid()",
                                        budget);
        return std::stoi(std::string(rows.At(0, 0).Value));
    }

    // Lets a test act while its queries are known to run instead of guessing a delay. It sleeps at
    // most 3000 times 10 ms, about 30 seconds, and the last check wants the exact count, so one
    // statement too many fails as well.
    void WaitForStatements(const std::string& marker, int count) {
        for (int i = 0; i < 3000 && RunningStatements(marker) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(RunningStatements(marker), count);
    }

    // Counts the direct entries of the Temp folder, and a missing folder as none, so tests can
    // tell whether requests left anything behind.
    std::size_t TempEntries() const {
        std::error_code ec;
        const fs::path temp = install_.Root() / "Temp";
        if (!fs::exists(temp, ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
    }

    PostgresServer pg_;
    std::string database_;
    std::string clerk_;
    std::string login_;
    std::vector<std::string> roles_;  // made by a test, dropped after the database
    std::string instance_;
    ApiInstallation install_;
    std::unique_ptr<SmtpServer> smtp_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(PostgresDaemonTest, PsqlCallMailsTheQueryResultRunAsTheCallingUser) {
    StartDaemon();
    // The query returns the user and the database it runs in, so the mail itself shows that both
    // are the caller's.
    const ProgramResult call = CallAsClerk(
        "recipients => 'boss@example.com', subject => 'Sales by region', "
        "query => 'select region, amount, current_user as who, current_database() as db from sales order by region'");
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");

    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, (std::vector<std::string>{"boss@example.com"}));
    EXPECT_EQ(received[0].Message.Header("Subject"), "Sales by region");
    const std::string body = TextOf(received[0].Message);
    for (const std::string& expected : {std::string("North"), std::string("1200"), std::string("South"),
                                        std::string("3400"), clerk_, database_})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;

    const std::string line = "sql_server=\"" + instance_ + "\" calling_user=\"" + clerk_ + "\" status=200";
    // The log is waited for, since the line may come after psql has its answer.
    const std::string log = daemon_->WaitForLog(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The instance's key must not show up in the log, not even beside the request it let in.
    EXPECT_EQ(log.find(kInstanceKey), std::string::npos);
    EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(PostgresDaemonTest, TheOdbcClientMailsTheSameResultAsPellorasLogin) {
    // Replaces the file written by SetUp, before the daemon starts, with one that uses the ODBC
    // driver and has ForceSetUser off.
    WriteSettings("ApiWorkers=4\r\nApiWaiting=8\r\nApiWaitSeconds=60\r\n", false);
    StartDaemon();
    // The database is named in the call here. The login has no grant of its own on sales and reads
    // it as a member of the clerk's role.
    const ProgramResult call = CallAsClerk(
        "recipients => 'boss@example.com', subject => 'Sales', db_use => " + Quoted(database_) +
        ", query => 'select region, amount, current_user as who from sales order by region'");
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    const std::string body = TextOf(received[0].Message);
    for (const std::string& expected : {std::string("North"), std::string("1200"), std::string("3400"), login_})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;
}

TEST_F(PostgresDaemonTest, PsqlCallMergesOneMessagePerRow) {
    // The call picks this definition by its file name without the extension. It makes < and > the
    // marks around a field name.
    install_.Folder().Write("MergeFromQueryDefinitions/angles.xml",
                            "<mergefromquery><merge startdelimiter=\"&lt;\" enddelimiter=\"&gt;\"/></mergefromquery>");
    StartDaemon();
    const ProgramResult call = CallAsClerk(
        "recipients => '<Email>', subject => 'Sales for <Region>', merge_from_query => 1, "
        "merge_from_query_definition => 'angles', "
        "query => 'select region as Region, lower(region) || ''@example.com'' as Email from sales order by region'");
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"north@example.com"});
    EXPECT_EQ(received[0].Message.Header("Subject"), "Sales for North");
    EXPECT_EQ(received[1].Recipients, std::vector<std::string>{"south@example.com"});
    EXPECT_EQ(received[1].Message.Header("Subject"), "Sales for South");
    // Both messages go out over a single SMTP connection.
    EXPECT_EQ(smtp_->Connections(), 1);
}

TEST_F(PostgresDaemonTest, ThroughASecurityDefinerWrapperTheCallerIsTheCallingUser) {
    // The wrapper's owner is a calling user too, with rights the clerk lacks.
    const std::string owner = UniqueName("reporter");
    // Noted before the role is created, so that TearDown drops it even if a later step fails.
    roles_.push_back(owner);
    // The login may act as the owner as well, so a query wrongly run as the owner would succeed
    // and show that name in the mail, where the last body check would catch it.
    pg_.Run("CREATE ROLE " + owner + "; GRANT " + owner + " TO " + login_);
    // Inside a SECURITY DEFINER function current_user is the owner, while the session still
    // belongs to the clerk; the clerk is the one who must be reported and run the query.
    pg_.Run("CREATE FUNCTION mail_wrapped(q text) RETURNS SETOF text LANGUAGE sql SECURITY DEFINER "
            "SET search_path = public AS $$ SELECT * FROM sp_sendPLR(recipients => 'boss@example.com', "
            "subject => 'Wrapped', query => q) $$; ALTER FUNCTION mail_wrapped(text) OWNER TO " + owner,
            database_);
    StartDaemon();
    const ProgramResult call =
        Psql(clerk_, kPassword, {"-c", "SELECT * FROM mail_wrapped('select current_user as who_runs')"});
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    const std::string body = TextOf(received[0].Message);
    EXPECT_NE(body.find(clerk_), std::string::npos) << body;
    EXPECT_EQ(body.find(owner), std::string::npos) << body;
    const std::string line = "calling_user=\"" + clerk_ + "\" status=200";
    EXPECT_NE(daemon_->WaitForLog(line).find(line), std::string::npos);
}

// `pellora setup-db` on the section alone: the README's example, as written,
// reaches the daemon with no setting made by hand.
TEST_F(PostgresDaemonTest, SetupDbMakesTheReadmeExampleWorkAsWritten) {
    // Started without StartDaemon, because that would also make the database settings which
    // setup-db is here to make.
    daemon_ = std::make_unique<DaemonProcess>(install_.Root());
    const fs::path settings = install_.Root() / "Pellora.ini";
    // The file still says port 0, which tells setup-db nothing about where the daemon listens, so
    // the port it really got is written in.
    install_.WriteSettings(std::regex_replace(ReadFile(settings), std::regex("ApiPort=0"),
                                              "ApiPort=" + std::to_string(daemon_->Port())));
    // The cluster's one key file would be shared by the tests running at once.
    pg_.Run("ALTER DATABASE " + database_ + " SET pellora.api_key_file = " + Quoted(database_ + ".key"));
    // Creating a C extension takes a superuser; the daemon's login must not stay one.
    pg_.Run("ALTER ROLE " + login_ + " SUPERUSER");
    const ProgramResult setup =
        RunProgram({PELLORA_EXECUTABLE, "--home", install_.Root().string(), "setup-db", instance_, "--database", database_});
    // Taken back before the exit code is checked, so the login is an ordinary one again by the
    // time the daemon uses it to run the query, and also when setup fails.
    pg_.Run("ALTER ROLE " + login_ + " NOSUPERUSER");
    ASSERT_EQ(setup.ExitCode, 0) << setup.Err;
    EXPECT_EQ(setup.Out, "Installed sp_sendPLR into " + database_ + " for SQL section " + instance_ + ".\n");

    // The statement exactly as the README prints it.
    const std::string readme = ReadFile(fs::path(PELLORA_SOURCE_DIR) / "README.md");
    const std::size_t block = readme.find("```sql\nSELECT * FROM sp_sendPLR(");
    ASSERT_NE(block, std::string::npos) << "the README's PostgreSQL example";
    // Cuts out the statement between the opening fence line and the line break before the closing
    // fence. The search above includes the start of the statement, so other SQL blocks in the
    // README are passed over.
    const std::size_t start = block + std::string("```sql\n").size();
    const std::string statement = readme.substr(start, readme.find("\n```", start) - start);
    const ProgramResult call = Psql(clerk_, kPassword, {"-c", statement});
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    ASSERT_EQ(smtp_->Messages().size(), 1u);
    EXPECT_NE(TextOf(smtp_->Messages()[0].Message).find("3400"), std::string::npos);
}

TEST_F(PostgresDaemonTest, FailingRequestsSurfaceInPsqlAsErrorsWithTheDescription) {
    StartDaemon();
    const ProgramResult badQuery = CallAsClerk("recipients => 'boss@example.com', query => 'select * from nosuchtable'");
    // The description of the database's own error has to make the whole way back: from the query
    // to the daemon, to the extension and out of psql as an SQL error.
    EXPECT_NE(badQuery.ExitCode, 0);
    EXPECT_NE(badQuery.Err.find("ERROR:"), std::string::npos) << badQuery.Err;
    EXPECT_NE(badQuery.Err.find("nosuchtable"), std::string::npos) << badQuery.Err;

    // Only a superuser may point the session at another section.
    const ProgramResult noSection =
        Psql(pg_.User, "", {"-c", "SET pellora.sql_server = 'nosuch'", "-c", "SELECT sp_sendPLR(recipients => 'a@example.com')"});
    EXPECT_NE(noSection.ExitCode, 0);
    // The section does not exist, yet the answer speaks of a key that does not match, so the
    // caller does not learn which sections there are.
    EXPECT_NE(noSection.Err.find("ERROR:  Access denied: the API key does not match the ApiKey of section SQL:nosuch"),
              std::string::npos)
        << noSection.Err;
    EXPECT_NE(noSection.Err.find("Pellora error 50900"), std::string::npos) << noSection.Err;

    // An ordinary user cannot redirect the request, and with it the key.
    const ProgramResult redirected = CallAsClerk("recipients => 'boss@example.com'", "SET pellora.url = 'http://127.0.0.1:1'");
    // With ON_ERROR_STOP a failing SET would have ended the session, so exit code 0 means that it
    // passed and that its value was not used: the mail still went through the daemon and not to
    // port 1.
    EXPECT_EQ(redirected.ExitCode, 0) << redirected.Err;
    EXPECT_EQ(redirected.Out, "Mail sent\n");
    // One mail for the whole test: the two failed calls sent none.
    EXPECT_EQ(smtp_->Messages().size(), 1u);
}

TEST_F(PostgresDaemonTest, AWrongKeyNeverReachesTheDatabaseOrTheMailServer) {
    StartDaemon();
    // Overwrites the key StartDaemon has just stored; the daemon's own settings keep the right
    // one.
    ConnectDatabase(instance_, "not-the-instance-key-at-all");
    const ProgramResult call = CallAsClerk("recipients => 'boss@example.com', query => 'insert into audit values (1)'");
    EXPECT_NE(call.ExitCode, 0);
    EXPECT_NE(call.Err.find("ERROR:  Access denied"), std::string::npos) << call.Err;
    EXPECT_TRUE(smtp_->Messages().empty());
    // An empty audit table shows that the refused request's query never ran.
    EXPECT_EQ(Psql(pg_.User, "", {"-c", "SELECT count(*) FROM audit"}).Out, "0\n");
    EXPECT_NE(daemon_->WaitForLog("status=403").find("status=403"), std::string::npos);

    // The same call with the right key does run the statement.
    ConnectDatabase(instance_, kInstanceKey);
    // Without this counterpart, the zero above could also mean that the insert does not work at
    // all.
    EXPECT_EQ(CallAsClerk("recipients => 'boss@example.com', query => 'insert into audit values (1)'").ExitCode, 0);
    EXPECT_EQ(Psql(pg_.User, "", {"-c", "SELECT count(*) FROM audit"}).Out, "1\n");
}

TEST_F(PostgresDaemonTest, AStatementTimeoutEndsTheWait) {
    StartDaemon();
    // The query would take 3 seconds and the session allows 300 ms, so the timeout strikes while
    // the extension waits for the daemon's answer. The error must be PostgreSQL's own, which shows
    // that the wait itself can be interrupted.
    const ProgramResult call = CallAsClerk("recipients => 'boss@example.com', query => 'select pg_sleep(3)'",
                                           "SET statement_timeout = '300ms'");
    EXPECT_NE(call.ExitCode, 0);
    EXPECT_NE(call.Err.find("canceling statement due to statement timeout"), std::string::npos) << call.Err;
}

TEST_F(PostgresDaemonTest, FiftyConcurrentRequestsAreAllAnsweredAndLeaveNoTemporaryFolder) {
    // 8 requests at work and 64 waiting make room for 72, so none of the 50 may be turned away as
    // busy.
    WriteSettings("ApiWorkers=8\r\nApiWaiting=64\r\nApiWaitSeconds=120\r\n");
    StartDaemon();
    constexpr int kRequests = 50;
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < kRequests; ++i)
        answers.push_back(std::async(std::launch::async, [this, i] {
            return PostRequest({{"Recipients", "r" + std::to_string(i) + "@example.com"},
                                {"Subject", "Load " + std::to_string(i)},
                                {"Query", "select " + std::to_string(1000 + i) + " as n"},
                                {"CallingUser", clerk_},
                                {"CallingDb", database_}},
                               daemon_->Port());
        }));
    for (auto& answer : answers) {
        const HttpAnswer a = answer.get();
        EXPECT_EQ(a.Status, 200) << a.Body;
        EXPECT_EQ(a.Body, R"({"rows":["Mail sent"]})");
    }
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kRequests));
    std::set<std::string> subjects;
    for (const ReceivedMessage& message : received) {
        const std::string subject = message.Message.Header("Subject").value_or("");
        subjects.insert(subject);
        // The mails arrive in any order, so the number is read back from the subject: "Load 7"
        // gives 7, which leads to the expected address and value.
        const std::string n = subject.substr(subject.find(' ') + 1);
        EXPECT_EQ(message.Recipients, (std::vector<std::string>{"r" + n + "@example.com"}));
        EXPECT_NE(TextOf(message.Message).find(std::to_string(1000 + std::stoi(n))), std::string::npos);
    }
    // Together with the count of messages this rules out that one request was mailed twice and
    // another lost.
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(PostgresDaemonTest, PastTheWorkerLimitRequestsAreBusyAtOnce) {
    // Two workers and no waiting places: the third request at the same time has to be refused
    // instead of queued.
    WriteSettings("ApiWorkers=2\r\nApiWaiting=0\r\n");
    StartDaemon();
    const json slow = {{"Recipients", "slow@example.com"},
                       {"Query", "select pg_sleep(2) as busy_marker_slow"},
                       {"CallingUser", clerk_},
                       {"CallingDb", database_}};
    std::vector<std::future<HttpAnswer>> running;
    for (int i = 0; i < 2; ++i)
        running.push_back(std::async(std::launch::async, [&] { return PostRequest(slow, daemon_->Port()); }));
    // Both workers must be taken before the extra requests go out, or one of these could still
    // find a free worker.
    WaitForStatements("busy_marker_slow", 2);
    for (int i = 0; i < 4; ++i) {
        const HttpAnswer busy = PostRequest({{"Recipients", "extra@example.com"}}, daemon_->Port());
        EXPECT_EQ(busy.Status, 503);
        EXPECT_EQ(busy.ErrorNumber(), 50901);
    }
    // Answered while both workers were still busy.
    for (auto& request : running)
        EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (auto& request : running) EXPECT_EQ(request.get().Status, 200);
    // Only the two slow requests sent mail; the four refused ones sent nothing.
    EXPECT_EQ(smtp_->Messages().size(), 2u);
}

TEST_F(PostgresDaemonTest, SigtermLetsTheRequestUnderWayFinishThenStops) {
    StartDaemon();
    const int port = daemon_->Port();
    auto underWay = std::async(std::launch::async, [&] {
        return PostRequest({{"Recipients", "late@example.com"},
                            {"Query", "select pg_sleep(1) as term_marker"},
                            {"CallingUser", clerk_},
                            {"CallingDb", database_}},
                           port);
    });
    // The signal must find the query running, or the test would only show an idle daemon stopping.
    WaitForStatements("term_marker", 1);
    daemon_->Signal(SIGTERM);
    // The listener closes at once; the accepted request still gets its answer.
    for (int i = 0; i < 500 && Call(port, Request("GET", "/mail/version")).Transport != CURLE_COULDNT_CONNECT; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Call(port, Request("GET", "/mail/version")).Transport, CURLE_COULDNT_CONNECT);
    const HttpAnswer answer = underWay.get();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"({"rows":["Mail sent"]})");
    // A stop on SIGTERM is an ordinary exit with code 0, reached only after the answer and the
    // mail are out.
    EXPECT_EQ(daemon_->WaitForExit(), 0);
    EXPECT_EQ(smtp_->Messages().size(), 1u);
    const std::string log = daemon_->Log();
    // Polls that raced the signal may be counted too.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(stopping on SIGTERM: [1-9]\d* requests under way)"))) << log;
    EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
}

TEST_F(PostgresDaemonTest, AKilledDaemonLeavesNothingThatTripsTheNextOne) {
    const fs::path socket = install_.Root() / "pellora.sock";
    WriteSettings("ApiSocket=pellora.sock\r\n");
    StartDaemon();
    auto killed = std::async(std::launch::async, [&] {
        return PostRequest({{"Recipients", "lost@example.com"},
                            {"Query", "select pg_sleep(2) as kill_marker"},
                            {"CallingUser", clerk_},
                            {"CallingDb", database_}},
                           daemon_->Port());
    });
    WaitForStatements("kill_marker", 1);
    daemon_->Signal(SIGKILL);
    // An end by signal is reported as the negative signal number, here -9. Waiting for it also
    // makes sure that the process is gone before the next one starts on the same folder.
    EXPECT_EQ(daemon_->WaitForExit(), -SIGKILL);
    EXPECT_NE(killed.get().Transport, CURLE_OK);
    ASSERT_TRUE(fs::exists(socket));  // left behind by the killed daemon
    // The count need not be zero, since a killed process cannot tidy up; it is only kept to
    // compare with at the end.
    const std::size_t leftovers = TempEntries();

    // The new daemon has to listen on the path where the old socket file still lies. The database
    // is connected again as well, because the new process may get another port.
    StartDaemon();
    HttpCall overSocket = Request("POST", "/message/sendmailmssql",
                                  json{{"SqlServer", instance_},
                                       {"Recipients", "next@example.com"},
                                       {"Query", "select 'after the kill' as note"},
                                       {"CallingUser", clerk_},
                                       {"CallingDb", database_}}
                                      .dump(),
                                  Bearer(kInstanceKey));
    overSocket.UnixSocket = socket.string();
    // The first request goes through the socket file, the next one through psql and the port, so
    // both ways in are shown to work after the kill.
    const HttpAnswer answer = Call(0, overSocket);
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(CallAsClerk("recipients => 'psql@example.com'").Out, "Mail sent\n");
    std::vector<std::string> recipients;
    for (const ReceivedMessage& message : smtp_->Messages()) recipients.push_back(message.Recipients.at(0));
    // The SMTP server has outlived both daemons, so its list would show the interrupted mail: it
    // was neither sent before the kill nor taken up again by the new daemon.
    EXPECT_EQ(recipients, (std::vector<std::string>{"next@example.com", "psql@example.com"}));
    EXPECT_EQ(TempEntries(), leftovers);
}

}  // namespace
}  // namespace pellora::test
