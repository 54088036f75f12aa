// The outbox binding on the throw-away MariaDB server of the test run: the
// installation's script, a caller holding nothing but EXECUTE on
// sp_sendPLR, and `pellora serve` processes whose SQL section has Outbox=1,
// reaching MariaDB through unixODBC and Debian's driver.
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "server/outbox/OutboxSql.h"
#include "server/query/SqlClient.h"
#include "support/SmtpServer.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <set>

namespace pellora::test {
namespace {

constexpr const char* kDriver = "MariaDB Unicode";
constexpr const char* kClerkPassword = "clerk-pw-1";
constexpr const char* kLoginPassword = "pellora-pw-1";

std::string TextOf(const MimeNode& node) {
    std::string text;
    for (const MimeNode* leaf : node.Leaves())
        if (leaf->ContentType.rfind("text/", 0) == 0) text += leaf->Body;
    return text;
}

class OutboxMariaDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* socket = std::getenv("PELLORA_TEST_MARIADB_SOCKET");
        if (!socket || !*socket) GTEST_SKIP() << "PELLORA_TEST_MARIADB_SOCKET is not set: run through CTest";
        socket_ = socket;
        database_ = UniqueName("pellora_outbox");
        clerk_ = UniqueName("clerk");
        login_ = UniqueName("pellora");
        instance_ = UniqueName("inst");
        AsRoot("CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4; USE " + database_ +
               "; CREATE TABLE sales(region VARCHAR(20), amount INT);"
               "INSERT INTO sales VALUES ('North', 1200), ('South', 3400);"
               "CREATE TABLE gate(n INT);"
               "CREATE USER " + clerk_ + "@localhost IDENTIFIED BY '" + kClerkPassword + "';"
               "CREATE USER " + login_ + "@localhost IDENTIFIED BY '" + kLoginPassword + "';"
               "GRANT SELECT ON sales TO " + login_ + "@localhost; GRANT SELECT ON gate TO " + login_ + "@localhost;");
        smtp_ = std::make_unique<SmtpServer>();
        WriteSettings();
        ASSERT_NO_FATAL_FAILURE(Install());
        daemon_ = std::make_unique<DaemonProcess>(install_.Root());
        daemon_->WaitForLog("serving the outbox of SQL section " + instance_);
    }

    void TearDown() override {
        daemon_.reset();
        if (database_.empty()) return;
        AsRoot("DROP DATABASE IF EXISTS " + database_ + "; DROP USER IF EXISTS " + clerk_ + "@localhost; " +
               "DROP USER IF EXISTS " + login_ + "@localhost");
    }

    // As a DBA installs it: the script run by root, the rights granted by hand.
    virtual void Install() {
        const ProgramResult script =
            Client("root", "", {"-D", database_}, ReadFile(std::string(PELLORA_SOURCE_DIR) +
                                                           "/install/sp_sendPLR_outbox_mariadb.sql"));
        ASSERT_EQ(script.ExitCode, 0) << script.Err;
        AsRoot("GRANT SELECT, UPDATE, DELETE ON " + database_ + ".pellora_outbox TO " + login_ + "@localhost;" +
               "GRANT EXECUTE ON PROCEDURE " + database_ + ".sp_sendPLR TO " + clerk_ + "@localhost");
    }

    void WriteSettings() {
        install_.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n\r\n[SQL:" + instance_ + "]\r\nDriver=" + kDriver +
                               "\r\nDataSource=" + socket_ + "\r\nConnectionType=Sql\r\nSqlUsername=" + login_ +
                               "\r\nSqlPassword=" + EncryptString(kLoginPassword, kApiTestKey) +
                               "\r\nOutbox=1\r\nOutboxLeaseSeconds=3\r\nOutboxPollMilliseconds=20\r\nOutboxDatabase=" +
                               database_ + "\r\nPrimaryMailServer=Main\r\n" +
                               "\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                               std::to_string(smtp_->Port()) +
                               "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
    }

    ProgramResult Client(const std::string& user, const std::string& password, std::vector<std::string> options,
                         const std::string& sql) {
        std::vector<std::string> command{"/usr/bin/mariadb", "--no-defaults", "-S", socket_, "-u", user, "-N", "-B"};
        if (!password.empty()) command.push_back("-p" + password);
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"-e", sql});
        return RunProgram(command);
    }

    void AsRoot(const std::string& sql) {
        const ProgramResult run = Client("root", "", {}, sql);
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
    }

    ProgramResult AsClerk(const std::string& sql) { return Client(clerk_, kClerkPassword, {"-D", database_}, sql); }

    std::string Value(const std::string& sql) {
        const ProgramResult run = Client("root", "", {"-D", database_}, sql);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return run.Out.substr(0, run.Out.find('\n'));
    }

    // Waits for `sql` (one boolean) to be true.
    void WaitUntil(const std::string& sql) {
        for (int i = 0; i < 3000 && Value(sql) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Value(sql), "1") << sql;
    }

    int OutboxRows() { return std::stoi(Value("SELECT count(*) FROM pellora_outbox")); }

    // A session of the test's own, as root, for holding a lock.
    std::unique_ptr<SqlConnection> Connect() {
        ClientSettings settings;
        settings.Driver = kDriver;
        settings.DataSource = socket_;
        ConnectionTarget target = MapConnection(SqlLogin("gate", "root", ""), settings);
        target.Database = database_;
        std::unique_ptr<SqlConnection> connection = CreateConnection(target);
        connection->Open(SqlTimeouts{10, -1});
        return connection;
    }

    std::string socket_;
    std::string database_;
    std::string clerk_;
    std::string login_;
    std::string instance_;
    ApiInstallation install_;
    std::unique_ptr<SmtpServer> smtp_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(OutboxMariaDbTest, ACallerWithOnlyExecuteGetsTheMailOfItsQuery) {
    const ProgramResult call =
        AsClerk("CALL sp_sendPLR('{\"Recipients\": \"boss@example.com\", \"Subject\": \"Sales ł\", "
                "\"Query\": \"select region, amount, database() as db from sales order by region\"}')");
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"boss@example.com"});
    EXPECT_EQ(received[0].Message.Header("Subject"), "Sales ł");
    const std::string body = TextOf(received[0].Message);
    for (const std::string& expected : {std::string("North"), std::string("1200"), std::string("3400"), database_})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;
    EXPECT_EQ(received[0].Message.Header("Message-ID").value_or("").rfind("<pellora.outbox.", 0), 0u);
    daemon_->WaitForLog("calling_user=\"" + clerk_ + "@localhost\": answered");
    EXPECT_EQ(OutboxRows(), 0) << "an answer read is removed";
}

// The table is closed to the caller, and the caller the daemon runs for is
// the one the procedure recorded, whatever the argument says.
TEST_F(OutboxMariaDbTest, TheCallerCanNeitherReachTheTableNorForgeItself) {
    for (const std::string& statement :
         {std::string("SELECT * FROM pellora_outbox"),
          std::string("INSERT INTO pellora_outbox (arguments, calling_user, calling_db, spid, created) "
                      "VALUES ('{}', 'root@localhost', 'mysql', 1, now())"),
          std::string("UPDATE pellora_outbox SET calling_user = 'root@localhost'")}) {
        const ProgramResult refused = AsClerk(statement);
        EXPECT_NE(refused.ExitCode, 0) << statement;
        EXPECT_NE(refused.Err.find("command denied to user"), std::string::npos) << refused.Err;
    }
    const ProgramResult forged = AsClerk("CALL sp_sendPLR('{\"Recipients\": \"boss@example.com\", "
                                         "\"CallingUser\": \"root@localhost\", \"CallingDb\": \"mysql\", "
                                         "\"SPID\": 1, \"SqlServer\": \"other\"}')");
    ASSERT_EQ(forged.ExitCode, 0) << forged.Err;
    EXPECT_EQ(forged.Out, "Mail sent\n");
    const std::string log = daemon_->WaitForLog("answered");
    EXPECT_NE(log.find("outbox " + instance_ + " request "), std::string::npos) << log;
    EXPECT_NE(log.find("calling_user=\"" + clerk_ + "@localhost\": answered"), std::string::npos) << log;
    EXPECT_EQ(log.find("calling_user=\"root"), std::string::npos) << log;
}

TEST_F(OutboxMariaDbTest, AFailingRequestRaisesItsErrorInTheCaller) {
    struct Case {
        const char* Argument;
        const char* Expected;
        const char* Number;  // as the mariadb client shows the raised error
    };
    const Case cases[] = {
        // Refused by the database, by the pipeline, by the daemon's limit and by the procedure itself.
        {R"('{"Recipients": "boss@example.com", "Query": "select * from nosuchtable"}')", "nosuchtable",
         "ERROR 1142 (45000)"},
        {R"('{"Recipients": "boss@example.com", "SetUser": "root", "Query": "select 1"}')",
         "cannot run a session as another user", "ERROR 50076 (45000)"},
        {R"(CONCAT('{"Recipients": "boss@example.com", "Message": "', REPEAT('x', 4194304), '"}'))",
         "more than the 4194304 an outbox request may hold", "ERROR 50952 (45000)"},
        {R"('["not", "an", "object"]')", "must be one JSON object", "ERROR 50903 (45000)"},
        {R"('not json')", "must be one JSON object", "ERROR 50903 (45000)"},
    };
    for (const Case& c : cases) {
        const ProgramResult call = AsClerk(std::string("CALL sp_sendPLR(") + c.Argument + ")");
        EXPECT_NE(call.ExitCode, 0) << c.Argument;
        EXPECT_NE(call.Err.find(c.Expected), std::string::npos) << call.Err;
        EXPECT_NE(call.Err.find(c.Number), std::string::npos) << call.Err;
    }
    EXPECT_TRUE(smtp_->Messages().empty());
    EXPECT_EQ(OutboxRows(), 0);
}

TEST_F(OutboxMariaDbTest, InsideATransactionTheRequestGoesAtCommitAndNotOnRollback) {
    const ProgramResult rolledBack = AsClerk(
        "START TRANSACTION; CALL sp_sendPLR('{\"Recipients\": \"undone@example.com\"}'); ROLLBACK;");
    ASSERT_EQ(rolledBack.ExitCode, 0) << rolledBack.Err;
    EXPECT_EQ(rolledBack.Out, "The request is sent when the transaction commits\n");

    // Autocommit off is a transaction too: nothing is committed until the caller says so.
    const ProgramResult committed = AsClerk(
        "SET autocommit = 0; CALL sp_sendPLR('{\"Recipients\": \"done@example.com\"}'); COMMIT;");
    ASSERT_EQ(committed.ExitCode, 0) << committed.Err;
    EXPECT_EQ(committed.Out, "The request is sent when the transaction commits\n");
    daemon_->WaitForLog("calling_user=\"" + clerk_ + "@localhost\": answered");

    // A waiting call behind it: answered in order, so everything before it is done.
    const ProgramResult after = AsClerk("CALL sp_sendPLR('{\"Recipients\": \"after@example.com\"}')");
    ASSERT_EQ(after.ExitCode, 0) << after.Err;
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"done@example.com"});
    EXPECT_EQ(received[1].Recipients, std::vector<std::string>{"after@example.com"});
}

// Two daemons on one outbox; one is killed while its request waits on a
// table lock the test holds. The other renews its own lease meanwhile,
// takes the killed one's request over once its lease has ended, and every
// request is answered and mailed once, each with a Message-ID of its row.
TEST_F(OutboxMariaDbTest, ADaemonKilledMidRequestLeavesItsRequestToTheOther) {
    DaemonProcess second(install_.Root());
    second.WaitForLog("serving the outbox of SQL section " + instance_);
    std::unique_ptr<SqlConnection> gate = Connect();
    gate->Execute("LOCK TABLES gate WRITE");

    std::vector<std::future<ProgramResult>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return AsClerk("CALL sp_sendPLR('{\"Recipients\": \"r" + std::to_string(i) +
                           "@example.com\", \"Query\": \"select count(*) as gated from gate\"}')");
        }));
    // One request under way in each daemon, the other two waiting in the table.
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 2 FROM pellora_outbox WHERE claimed_by IS NOT NULL"));
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 4 FROM pellora_outbox"));
    // Each daemon holds the named lock of the row it runs, which its caller waits on.
    EXPECT_EQ(Value("SELECT count(*) FROM pellora_outbox WHERE claimed_by IS NOT NULL AND "
                    "IS_USED_LOCK(CONCAT('pellora_outbox.', MD5(CONCAT(DATABASE(), '.', id)))) IS NOT NULL"),
              "2");
    const std::string killed = ":" + std::to_string(daemon_->Pid()) + ":";
    daemon_->Signal(SIGKILL);
    ASSERT_EQ(daemon_->WaitForExit(), -SIGKILL);

    // Well past the end of the killed daemon's lease, the other still holds its own.
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT lease_until < UTC_TIMESTAMP(6) - INTERVAL 2 SECOND FROM pellora_outbox "
                                      "WHERE claimed_by LIKE '%" + killed + "%'"));
    EXPECT_EQ(Value("SELECT min(lease_until > UTC_TIMESTAMP(6)) FROM pellora_outbox "
                    "WHERE claimed_by IS NOT NULL AND claimed_by NOT LIKE '%" + killed + "%'"),
              "1");
    gate->Execute("UNLOCK TABLES");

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
TEST_F(OutboxMariaDbTest, ARequestSentAgainAfterAKillKeepsItsMessageId) {
    ASSERT_EQ(AsClerk(R"(CALL sp_sendPLR('{"Recipients": "first@example.com"}'))").Out, "Mail sent\n") << "the journal is made";
    ConnectionTarget journalTarget;
    journalTarget.File = install_.Root() / "Logs" / "history.db";
    std::unique_ptr<SqlConnection> journal = CreateConnection(journalTarget);
    journal->Open(SqlTimeouts{});
    journal->Execute("BEGIN IMMEDIATE");

    std::future<ProgramResult> call = std::async(std::launch::async, [this] { return AsClerk(R"(CALL sp_sendPLR('{"Recipients": "twice@example.com"}'))"); });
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
TEST_F(OutboxMariaDbTest, RowsOlderThanADayAreRemoved) {
    daemon_.reset();
    AsRoot("INSERT INTO " + database_ + ".pellora_outbox (arguments, calling_user, calling_db, spid, created, "
           "answered, answer_rows) VALUES "
           "('{}', 'old@localhost', 'db', 1, UTC_TIMESTAMP(6) - INTERVAL 25 HOUR, NULL, NULL), "
           "('{}', 'old@localhost', 'db', 2, UTC_TIMESTAMP(6) - INTERVAL 25 HOUR, UTC_TIMESTAMP(6), '[]'), "
           "('{}', 'new@localhost', 'db', 3, UTC_TIMESTAMP(6) - INTERVAL 23 HOUR, UTC_TIMESTAMP(6), '[]')");
    daemon_ = std::make_unique<DaemonProcess>(install_.Root());
    ASSERT_NO_FATAL_FAILURE(WaitUntil("SELECT count(*) = 1 FROM pellora_outbox"));
    EXPECT_EQ(Value("SELECT calling_user FROM pellora_outbox"), "new@localhost");
}

// The daemon writes every text into its statements as a literal: what the
// server reads back is the text, whatever quotes or escapes it holds.
TEST(OutboxMariaDbLiteral, EveryTextComesBackAsItWas) {
    const char* socket = std::getenv("PELLORA_TEST_MARIADB_SOCKET");
    if (!socket || !*socket) GTEST_SKIP() << "PELLORA_TEST_MARIADB_SOCKET is not set: run through CTest";
    ClientSettings settings;
    settings.Driver = kDriver;
    settings.DataSource = socket;
    std::unique_ptr<SqlConnection> connection = CreateConnection(MapConnection(SqlLogin("l", "root", ""), settings));
    connection->Open(SqlTimeouts{10, -1});
    for (const std::string& text : {std::string("it's"), std::string("back\\slash\\"), std::string("\"\\'\n"),
                                    std::string("'); DROP DATABASE mysql; --"), std::string("Łódź € 😀"),
                                    std::string()}) {
        ResultBudget budget(0);
        const RowSet rows =
            QueryRowSet(*connection, "SELECT " + OutboxTextLiteral(SqlDialect::MariaDB, text), budget);
        ASSERT_EQ(rows.RowCount(), 1u);
        EXPECT_EQ(std::string(rows.At(0, 0).Value), text);
    }
}

ProgramResult SetupDb(const std::filesystem::path& home, const std::string& section, const std::string& database) {
    return RunProgram({PELLORA_EXECUTABLE, "--home", home.string(), "setup-db", section, "--database", database});
}

// The same binding installed by `pellora setup-db` with the section's own
// login, which may make tables and routines in the database and use its
// tables, and is the procedure's definer.
class OutboxMariaDbSetupDbTest : public OutboxMariaDbTest {
protected:
    void Install() override {
        AsRoot("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE, ALTER ROUTINE ON " + database_ +
               ".* TO " + login_ + "@localhost");
        install_.Folder().Write("sp_sendPLR_outbox_mariadb.sql",
                                ReadFile(std::string(PELLORA_SOURCE_DIR) + "/install/sp_sendPLR_outbox_mariadb.sql"));
        const ProgramResult setup = SetupDb(install_.Root(), instance_, database_);
        ASSERT_EQ(setup.ExitCode, 0) << setup.Err;
        EXPECT_EQ(setup.Out, "Installed the outbox and sp_sendPLR into " + database_ + " for SQL section " +
                                 instance_ + ".\n");
        AsRoot("GRANT EXECUTE ON PROCEDURE " + database_ + ".sp_sendPLR TO " + clerk_ + "@localhost");
    }
};

TEST_F(OutboxMariaDbSetupDbTest, TheCallerGetsTheMailAndTheSetupCanRunAgain) {
    const ProgramResult call = AsClerk(R"(CALL sp_sendPLR('{"Recipients": "boss@example.com", "Query": "select 42 as n"}'))");
    ASSERT_EQ(call.ExitCode, 0) << call.Err;
    EXPECT_EQ(call.Out, "Mail sent\n");
    ASSERT_EQ(smtp_->Messages().size(), 1u);
    EXPECT_NE(TextOf(smtp_->Messages()[0].Message).find("42"), std::string::npos);

    const ProgramResult again = SetupDb(install_.Root(), instance_, database_);
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(AsClerk(R"(CALL sp_sendPLR('{"Recipients": "boss@example.com"}'))").Out, "Mail sent\n");
}

// A login that may make the table but no routine fails before anything of
// the procedure exists; one that may make both but not answer is told which
// right to grant. Each says what is left as it is.
TEST_F(OutboxMariaDbSetupDbTest, AFailureSaysWhatWasMadeAndWhatIsMissing) {
    struct Case {
        const char* Rights;
        const char* Expected;
    };
    const Case cases[] = {
        {"CREATE, SELECT, INSERT, UPDATE, DELETE", "running the setup again completes it"},
        {"CREATE, CREATE ROUTINE, ALTER ROUTINE, SELECT, INSERT", "cannot serve them"},
    };
    for (const Case& c : cases) {
        const std::string fresh = UniqueName("pellora_fresh");
        AsRoot("CREATE DATABASE " + fresh + "; GRANT " + c.Rights + " ON " + fresh + ".* TO " + login_ + "@localhost");
        const ProgramResult setup = SetupDb(install_.Root(), instance_, fresh);
        EXPECT_EQ(setup.ExitCode, 1);
        EXPECT_NE(setup.Err.find(c.Expected), std::string::npos) << setup.Err;
        EXPECT_EQ(setup.Err.find("Nothing was changed"), std::string::npos) << setup.Err;
        EXPECT_EQ(Value("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + fresh +
                        "' AND table_name = 'pellora_outbox'"),
                  "1");
        AsRoot("DROP DATABASE " + fresh);
    }
}

}  // namespace
}  // namespace pellora::test
