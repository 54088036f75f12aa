// The outbox binding on PostgreSQL: the installation's PL/pgSQL script, a
// caller holding nothing but EXECUTE, and a `pellora serve` process whose
// SQL section has Outbox=1. No C extension is installed in this database.
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "support/SmtpServer.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>

namespace pellora::test {
namespace {

constexpr const char* kPassword = "clerk-pw-1";
constexpr const char* kLoginPassword = "pellora-pw-1";

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string TextOf(const MimeNode& node) {
    std::string text;
    for (const MimeNode* leaf : node.Leaves())
        if (leaf->ContentType.rfind("text/", 0) == 0) text += leaf->Body;
    return text;
}

class OutboxPostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<PostgresServer> found = PostgresServer::FromEnvironment();
        if (!found) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        pg_ = *found;
        database_ = UniqueName("pellora_outbox");
        clerk_ = UniqueName("clerk");
        login_ = UniqueName("pellora");
        instance_ = UniqueName("inst");
        pg_.Run("CREATE ROLE " + clerk_ + " LOGIN PASSWORD " + Quoted(kPassword));
        pg_.Run("CREATE ROLE " + login_ + " LOGIN PASSWORD " + Quoted(kLoginPassword) + "; GRANT " + clerk_ + " TO " +
                login_);
        pg_.Run("CREATE DATABASE " + database_);
        pg_.Run("CREATE TABLE sales(region text, amount integer);"
                "INSERT INTO sales VALUES ('North', 1200), ('South', 3400);"
                "GRANT SELECT ON sales TO " + clerk_,
                database_);
        smtp_ = std::make_unique<SmtpServer>();
        WriteSettings();
        ASSERT_NO_FATAL_FAILURE(Install());
        daemon_ = std::make_unique<DaemonProcess>(install_.Root());
        daemon_->WaitForLog("serving the outbox of SQL section " + instance_);
    }

    // As a DBA installs it: the script run by a superuser, the role granted by hand.
    virtual void Install() {
        const ProgramResult script = Psql(pg_.User, "", {"-f", std::string(PELLORA_SOURCE_DIR) + "/install/" +
                                                                   "sp_sendPLR_outbox_postgresql.sql"});
        ASSERT_EQ(script.ExitCode, 0) << script.Err;
        pg_.Run("GRANT pellora_outbox_server TO " + login_);
    }

    void WriteSettings() {
        install_.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n\r\n[SQL:" + instance_ + "]\r\nDriver=" +
                               kPostgresDriver + "\r\nDataSource=" + pg_.DataSource() +
                               "\r\nConnectionType=Sql\r\nSqlUsername=" + login_ + "\r\nSqlPassword=" +
                               EncryptString(kLoginPassword, kApiTestKey) + "\r\nForceSetUser=1\r\nOutbox=1\r\nOutboxLeaseSeconds=3\r\n" +
                               "OutboxDatabase=" + database_ + "\r\nPrimaryMailServer=Main\r\n" +
                               "\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                               std::to_string(smtp_->Port()) +
                               "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
    }

    void TearDown() override {
        daemon_.reset();
        if (database_.empty() || !PostgresServer::FromEnvironment()) return;
        pg_.Run("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        pg_.Run("DROP ROLE IF EXISTS " + clerk_);
        pg_.Run("DROP ROLE IF EXISTS " + login_);
    }

    ProgramResult Psql(const std::string& user, const std::string& password, std::vector<std::string> arguments) {
        std::vector<std::string> command{std::string(PELLORA_PG_BINDIR) + "/psql", "-X", "-q", "-A", "-t",
                                         "-v", "ON_ERROR_STOP=1", "-h", pg_.Host, "-p", pg_.Port, "-U", user,
                                         "-d", database_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram(command, password.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"PGPASSWORD=" + password});
    }

    // Each text one psql command of the clerk's session, in order.
    ProgramResult AsClerk(const std::vector<std::string>& commands) {
        std::vector<std::string> arguments;
        for (const std::string& command : commands) arguments.insert(arguments.end(), {"-c", command});
        return Psql(clerk_, kPassword, arguments);
    }

    std::string Value(const std::string& sql) {
        std::unique_ptr<SqlConnection> connection = pg_.Connect(database_);
        ResultBudget budget(0);
        const RowSet rows = QueryRowSet(*connection, sql, budget);
        return rows.RowCount() == 0 ? std::string() : std::string(rows.At(0, 0).Value);
    }

    // Waits for `sql` (one boolean, read as "1" or "0") to be true.
    void WaitUntil(const std::string& sql) {
        for (int i = 0; i < 6000 && Value(sql) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Value(sql), "1") << sql;
    }

    int OutboxRows() {
        std::unique_ptr<SqlConnection> connection = pg_.Connect(database_);
        ResultBudget budget(0);
        const RowSet rows = QueryRowSet(*connection, "SELECT count(*) FROM pellora_outbox.request", budget);
        return std::stoi(std::string(rows.At(0, 0).Value));
    }

    PostgresServer pg_;
    std::string database_;
    std::string clerk_;
    std::string login_;
    std::string instance_;
    ApiInstallation install_;
    std::unique_ptr<SmtpServer> smtp_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(OutboxPostgresTest, ACallerWithOnlyExecuteGetsTheMailOfItsQueryRunAsItself) {
    const ProgramResult call = AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com', subject => 'Sales', "
                                        "query => 'select region, amount, current_user as who, current_database() "
                                        "as db from sales order by region')"});
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"boss@example.com"});
    EXPECT_EQ(received[0].Message.Header("Subject"), "Sales");
    const std::string body = TextOf(received[0].Message);
    for (const std::string& expected : {std::string("North"), std::string("1200"), std::string("3400"), clerk_, database_})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;
    EXPECT_EQ(OutboxRows(), 0) << "an answer read is removed";
}

TEST_F(OutboxPostgresTest, TheCallerCanNeitherReadNorWriteTheOutbox) {
    for (const std::string& statement :
         {std::string("SELECT * FROM pellora_outbox.request"),
          std::string("INSERT INTO pellora_outbox.request (arguments, calling_user, calling_db, spid) "
                      "VALUES ('{}', 'postgres', 'postgres', 1)"),
          std::string("UPDATE pellora_outbox.request SET calling_user = 'postgres'")}) {
        const ProgramResult refused = AsClerk({statement});
        EXPECT_NE(refused.ExitCode, 0) << statement;
        EXPECT_NE(refused.Err.find("permission denied"), std::string::npos) << refused.Err;
    }
}

TEST_F(OutboxPostgresTest, TheCallerNamedInTheArgumentsIsNotTheOneThatRuns) {
    // Straight through the enqueue function, with every caller field forged.
    const ProgramResult forged = AsClerk(
        {"SELECT pellora_outbox.enqueue('{\"Recipients\": \"boss@example.com\", \"CallingUser\": \"" + pg_.User +
         "\", \"CallingDb\": \"postgres\", \"SPID\": 1, \"SqlServer\": \"other\", "
         "\"Query\": \"select current_user as who, current_database() as db\"}')"});
    ASSERT_EQ(forged.ExitCode, 0) << forged.Err;
    const ProgramResult after = AsClerk({"CALL sp_sendPLR(recipients => 'after@example.com')"});
    ASSERT_EQ(after.ExitCode, 0) << after.Err;
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 2u);
    const std::string body = TextOf(received[0].Message);
    EXPECT_NE(body.find(clerk_), std::string::npos) << body;
    EXPECT_NE(body.find(database_), std::string::npos) << body;
    EXPECT_EQ(body.find(pg_.User), std::string::npos) << body;
}

TEST_F(OutboxPostgresTest, AFailingRequestRaisesItsErrorInTheCaller) {
    // A set_user under ForceSetUser is refused by the pipeline; a bad query by the database.
    const ProgramResult forced = AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com', set_user => 'postgres')"});
    EXPECT_NE(forced.ExitCode, 0);
    EXPECT_NE(forced.Err.find("Cannot use SetUser when ForceSetUser setting is in effect."), std::string::npos)
        << forced.Err;
    EXPECT_NE(forced.Err.find("Pellora error 50"), std::string::npos) << forced.Err;

    const ProgramResult badQuery = AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com', "
                                            "query => 'select * from nosuchtable')"});
    EXPECT_NE(badQuery.ExitCode, 0);
    EXPECT_NE(badQuery.Err.find("nosuchtable"), std::string::npos) << badQuery.Err;

    // Past the limit of an outbox request's arguments.
    const ProgramResult tooBig = AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com', "
                                          "message => repeat('x', 4194304))"});
    EXPECT_NE(tooBig.ExitCode, 0);
    EXPECT_NE(tooBig.Err.find("more than the 4194304 an outbox request may hold"), std::string::npos) << tooBig.Err;
    EXPECT_NE(tooBig.Err.find("Pellora error 50952"), std::string::npos) << tooBig.Err;
    EXPECT_TRUE(smtp_->Messages().empty());
    EXPECT_EQ(OutboxRows(), 0);
}

TEST_F(OutboxPostgresTest, InsideATransactionTheRequestGoesAtCommitAndNotOnRollback) {
    const ProgramResult rolledBack =
        AsClerk({"BEGIN", "CALL sp_sendPLR(recipients => 'undone@example.com', subject => 'Undone')", "ROLLBACK"});
    ASSERT_EQ(rolledBack.ExitCode, 0) << rolledBack.Err;
    EXPECT_EQ(rolledBack.Out, "The request is sent when the transaction commits\n");

    const ProgramResult committed =
        AsClerk({"BEGIN", "CALL sp_sendPLR(recipients => 'done@example.com', subject => 'Done')", "COMMIT"});
    ASSERT_EQ(committed.ExitCode, 0) << committed.Err;
    EXPECT_EQ(committed.Out, "The request is sent when the transaction commits\n");
    daemon_->WaitForLog("calling_user=\"" + clerk_ + "\": answered");

    // A waiting call behind it: answered in order, so everything before it is done.
    const ProgramResult after = AsClerk({"CALL sp_sendPLR(recipients => 'after@example.com', subject => 'After')"});
    ASSERT_EQ(after.ExitCode, 0) << after.Err;
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"done@example.com"});
    EXPECT_EQ(received[1].Recipients, std::vector<std::string>{"after@example.com"});
}

// Two daemons on one outbox; one is killed while its request waits on a lock
// the test holds. The other renews its own lease meanwhile, takes the killed
// one's request over once its lease has ended, and every request is answered
// and mailed once, each with a Message-ID of its row.
TEST_F(OutboxPostgresTest, ADaemonKilledMidRequestLeavesItsRequestToTheOther) {
    DaemonProcess second(install_.Root());
    second.WaitForLog("serving the outbox of SQL section " + instance_);
    pg_.Run("CREATE TABLE gate(n integer); GRANT SELECT ON gate TO " + clerk_, database_);
    std::unique_ptr<SqlConnection> gate = pg_.Connect(database_);
    gate->BeginTransaction();
    gate->Execute("LOCK TABLE gate IN ACCESS EXCLUSIVE MODE");

    std::vector<std::future<ProgramResult>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return AsClerk({"CALL sp_sendPLR(recipients => 'r" + std::to_string(i) +
                            "@example.com', query => 'select count(*) as gated from gate')"});
        }));
    // One request under way in each daemon, the other two waiting in the table.
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 2 FROM pellora_outbox.request WHERE claimed_by IS NOT NULL"));
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 4 FROM pellora_outbox.request"));
    const std::string killed = ":" + std::to_string(daemon_->Pid()) + ":";
    daemon_->Signal(SIGKILL);
    ASSERT_EQ(daemon_->WaitForExit(), -SIGKILL);

    // Well past the end of the killed daemon's lease, the other still holds its own.
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT lease_until < now() - interval '2 seconds' FROM pellora_outbox.request "
                                      "WHERE claimed_by LIKE " + Quoted("%" + killed + "%")));
    EXPECT_EQ(Value("SELECT bool_and(lease_until > now()) FROM pellora_outbox.request "
                    "WHERE claimed_by IS NOT NULL AND claimed_by NOT LIKE " + Quoted("%" + killed + "%")),
              "1");
    gate->Commit();

    for (std::future<ProgramResult>& call : calls) {
        const ProgramResult answer = call.get();
        EXPECT_EQ(answer.ExitCode, 0) << answer.Err;
        EXPECT_EQ(answer.Out, "Mail sent\n");
    }
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    std::set<std::string> ids;
    for (const ReceivedMessage& message : received) {
        const std::string id = message.Message.Header("Message-ID").value_or("");
        EXPECT_EQ(id.rfind("<pellora.outbox.", 0), 0u) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4u);
    // The one killed held no mail yet: nothing went twice.
    EXPECT_EQ(received.size(), 4u);
    EXPECT_EQ(OutboxRows(), 0);
}

// A daemon killed after its message went and before it wrote the answer:
// another daemon takes the request over once the lease has ended and sends
// it again under the same Message-ID, and the caller gets one answer. The
// killed one waits where the test holds it: on the history journal, which
// it writes between sending and answering.
TEST_F(OutboxPostgresTest, ARequestSentAgainAfterAKillKeepsItsMessageId) {
    ASSERT_EQ(AsClerk({"CALL sp_sendPLR(recipients => 'first@example.com')"}).Out, "Mail sent\n") << "the journal is made";
    ConnectionTarget journalTarget;
    journalTarget.File = install_.Root() / "Logs" / "history.db";
    std::unique_ptr<SqlConnection> journal = CreateConnection(journalTarget);
    journal->Open(SqlTimeouts{});
    journal->Execute("BEGIN IMMEDIATE");

    std::future<ProgramResult> call = std::async(std::launch::async, [this] { return AsClerk({"CALL sp_sendPLR(recipients => 'twice@example.com')"}); });
    for (int i = 0; i < 3000 && smtp_->Messages().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(smtp_->Messages().size(), 2u);
    daemon_->Signal(SIGKILL);
    ASSERT_EQ(daemon_->WaitForExit(), -SIGKILL);
    journal->Execute("ROLLBACK");
    journal.reset();
    DaemonProcess second(install_.Root());

    const ProgramResult answer = call.get();
    EXPECT_EQ(answer.ExitCode, 0) << answer.Err;
    EXPECT_EQ(answer.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 3u) << "one duplicate for the one kill";
    const std::string id = received[1].Message.Header("Message-ID").value_or("");
    EXPECT_EQ(id.rfind("<pellora.outbox.", 0), 0u) << id;
    EXPECT_EQ(received[2].Message.Header("Message-ID").value_or(""), id);
    EXPECT_EQ(received[2].Recipients, std::vector<std::string>{"twice@example.com"});
    EXPECT_NE(received[0].Message.Header("Message-ID").value_or(""), id);
}

// Rows older than a day go when a daemon begins to serve the outbox, read
// or not; a newer answer nobody has read yet stays for its caller.
TEST_F(OutboxPostgresTest, RowsOlderThanADayAreRemoved) {
    daemon_.reset();
    pg_.Run("INSERT INTO pellora_outbox.request (arguments, calling_user, calling_db, spid, created, answered, "
            "answer_rows) VALUES "
            "('{}', 'old', 'db', 1, now() - interval '25 hours', NULL, NULL), "
            "('{}', 'old', 'db', 2, now() - interval '25 hours', now(), '[]'), "
            "('{}', 'new', 'db', 3, now() - interval '23 hours', now(), '[]')",
            database_);
    daemon_ = std::make_unique<DaemonProcess>(install_.Root());
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 1 FROM pellora_outbox.request"));
    EXPECT_EQ(Value("SELECT calling_user FROM pellora_outbox.request"), "new");
}

// A second outbox section the server's checks refuse: the daemon still
// starts, says why that outbox is not served, and serves the good one.
TEST_F(OutboxPostgresTest, ASectionThatCannotBeServedIsReportedAndTheOthersServed) {
    daemon_.reset();
    WriteSettings();
    const std::string settings = ReadFile(install_.Root() / "Pellora.ini");
    install_.WriteSettings(settings + "\r\n[SQL:broken]\r\nOutbox=1\r\nConnectionType=Sql\r\n");
    daemon_ = std::make_unique<DaemonProcess>(install_.Root());
    const std::string log = daemon_->WaitForLog("outbox broken: ");
    EXPECT_NE(log.find("outbox broken: Parameter PrimaryMailServer is required."), std::string::npos) << log;
    daemon_->WaitForLog("serving the outbox of SQL section " + instance_);
    EXPECT_EQ(AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com')"}).Out, "Mail sent\n");
}

ProgramResult SetupDb(const std::filesystem::path& home, const std::string& section, const std::string& database) {
    return RunProgram({PELLORA_EXECUTABLE, "--home", home.string(), "setup-db", section, "--database", database});
}

// The same binding installed by `pellora setup-db` with the section's own
// login, which may create roles and schemas but is no superuser.
class OutboxSetupDbTest : public OutboxPostgresTest {
protected:
    void Install() override {
        pg_.Run("ALTER ROLE " + login_ + " CREATEROLE; GRANT CREATE ON DATABASE " + database_ + " TO " + login_);
        pg_.Run("GRANT CREATE ON SCHEMA public TO " + login_, database_);
        install_.Folder().Write("sp_sendPLR_outbox_postgresql.sql",
                                ReadFile(std::string(PELLORA_SOURCE_DIR) + "/install/sp_sendPLR_outbox_postgresql.sql"));
        const ProgramResult setup = SetupDb(install_.Root(), instance_, database_);
        ASSERT_EQ(setup.ExitCode, 0) << setup.Err;
        EXPECT_EQ(setup.Out, "Installed the outbox and sp_sendPLR into " + database_ + " for SQL section " + instance_ +
                                 ".\n");
    }
};

TEST_F(OutboxSetupDbTest, TheCallerGetsTheMailAndTheTableStaysClosedToIt) {
    const ProgramResult call = AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com', query => 'select 42 as n')"});
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    ASSERT_EQ(smtp_->Messages().size(), 1u);
    EXPECT_NE(TextOf(smtp_->Messages()[0].Message).find("42"), std::string::npos);
    const ProgramResult refused = AsClerk({"SELECT * FROM pellora_outbox.request"});
    EXPECT_NE(refused.Err.find("permission denied"), std::string::npos) << refused.Err;

    // Once more over what is there: the same script, nothing duplicated, still working.
    const ProgramResult again = SetupDb(install_.Root(), instance_, database_);
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(AsClerk({"CALL sp_sendPLR(recipients => 'boss@example.com')"}).Out, "Mail sent\n");
}

TEST_F(OutboxSetupDbTest, AFailureLeavesTheDatabaseAsItWas) {
    const std::string fresh = UniqueName("pellora_fresh");
    pg_.Run("CREATE DATABASE " + fresh);
    pg_.Run("GRANT CREATE ON DATABASE " + fresh + " TO " + login_);
    // The schema and table are made, then the procedure is refused: public is not the login's.
    const ProgramResult setup = SetupDb(install_.Root(), instance_, fresh);
    EXPECT_EQ(setup.ExitCode, 1);
    EXPECT_NE(setup.Err.find("permission denied for schema public"), std::string::npos) << setup.Err;
    EXPECT_NE(setup.Err.find("Nothing was changed in the database."), std::string::npos) << setup.Err;
    std::unique_ptr<SqlConnection> connection = pg_.Connect(fresh);
    ResultBudget budget(0);
    EXPECT_EQ(std::string(QueryRowSet(*connection, "SELECT count(*) FROM pg_namespace WHERE nspname = 'pellora_outbox'",
                                      budget).At(0, 0).Value),
              "0");
    connection.reset();
    pg_.Run("DROP DATABASE " + fresh + " WITH (FORCE)");
}

}  // namespace
}  // namespace pellora::test
