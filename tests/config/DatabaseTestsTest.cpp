// The SQL and queue pages' Test buttons through real parts: the window calls
// sp_sendPLR in a database of the throw-away PostgreSQL cluster through
// libpq as the section's login, the extension posts to a `pellora serve`
// process of the same installation, and the mail reaches a loopback SMTP
// server or the installation's queue.
#include "common/InstallFolder.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "config/window/MainWindow.h"
#include "http/ApiProcess.h"
#include "RecordingPrompter.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"
#include "support/postgres/PostgresServer.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;
using test::PostgresServer;

constexpr const char* kInstanceKey = "instance-key-8d2e5a7c1b9f";
// Characters a connection string or the settings file could trip over.
constexpr const char* kLoginPassword = "pw 'x;y}={z\\";
constexpr const char* kAddress = "dba@example.com";
constexpr const char* kRefusedAddress = "gone@example.com";  // the mail server answers 550

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string Identifier(const std::string& name) { return "\"" + name + "\""; }

std::string TextOf(const test::MimeNode& node) {
    std::string text;
    for (const test::MimeNode* leaf : node.Leaves())
        if (leaf->ContentType.rfind("text/", 0) == 0) text += leaf->Body;
    return text;
}

test::SmtpServerOptions RefusingOne() {
    test::SmtpServerOptions options;
    options.RefusedRecipients = {kRefusedAddress};
    return options;
}

const std::string kNightly =
    "<queues><queue title=\"Nightly digest\" frequency=\"daily\" every=\"1\" days=\"\" occurstype=\"once\" "
    "occursonce=\"8:00 AM\" occursevery=\"1\" span=\"hour\" starttime=\"12:00 AM\" endtime=\"11:59 PM\" "
    "startdate=\"1/1/1900\" hasenddate=\"0\" enddate=\"1/1/2050\" queuebydefault=\"none\" "
    "queuebydefaultfilter=\"\" queuebydefaultservers=\"\"/></queues>";

// A database of its own with the extension installed from the installation
// script and pointed at a daemon of the window's installation, whose SQL
// section logs in to that database (not as a superuser) and whose mail goes
// to a loopback SMTP server.
class DatabaseTestsTest : public testing::Test {
protected:
    void SetUp() override {
        const std::optional<PostgresServer> found = PostgresServer::FromEnvironment();
        if (!found) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        pg_ = *found;
        // A name that must be quoted, in the SQL and in the connection.
        database_ = test::UniqueName("Pellora Cfg-");
        login_ = test::UniqueName("pellora");
        instance_ = test::UniqueName("inst");
        pg_.Run("CREATE ROLE " + login_ + " LOGIN PASSWORD " + Quoted(kLoginPassword));
        ASSERT_NO_FATAL_FAILURE(LogConnections());
        pg_.Run("CREATE DATABASE " + Identifier(database_));
        pg_.Run(test::ReadFile(fs::path(PELLORA_SOURCE_DIR) / "install" / "sp_sendPLR_create_postgresql.sql"),
                database_);
        InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install");
        key_ = LoadScramblerKey(InstallFolder(home_.Path()));
        std::ofstream(home_.Path() / "QUEUEDefinitions" / "Nightly.xml", std::ios::trunc) << kNightly;
        std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc) << Settings();
        daemon_ = std::make_unique<test::DaemonProcess>(home_.Path());
        PointDatabaseAt(daemon_->Port());
        const std::string alter = "ALTER DATABASE " + Identifier(database_) + " SET ";
        pg_.Run(alter + "pellora.sql_server = " + Quoted(instance_) + ";" + alter +
                "pellora.api_key_file = " + Quoted(test::UniqueName("cfg") + ".key"));
        pg_.Run("SELECT pellora_set_api_key(" + Quoted(kInstanceKey) + ")", database_);
    }

    // The extension of every new session in the database posts to this port.
    void PointDatabaseAt(int port) const {
        pg_.Run("ALTER DATABASE " + Identifier(database_) + " SET pellora.url = " +
                Quoted("http://127.0.0.1:" + std::to_string(port)));
    }

    // The server log then tells which databases a login reached (for the
    // whole throw-away cluster: it only logs more); new sessions see the
    // setting once the server has read it again.
    void LogConnections() const {
        pg_.Run("ALTER SYSTEM SET log_connections = on");
        pg_.Run("SELECT pg_reload_conf()");
        for (int i = 0; i < 3000 && !LoggingConnections(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(LoggingConnections());
    }
    bool LoggingConnections() const {
        std::unique_ptr<SqlConnection> connection = pg_.Connect();
        ResultBudget budget(0);
        return std::string(QueryRowSet(*connection, "SHOW log_connections", budget).At(0, 0).Value) == "on";
    }

    void TearDown() override {
        daemon_.reset();
        if (database_.empty()) return;
        pg_.Run("DROP DATABASE IF EXISTS " + Identifier(database_) + " WITH (FORCE)");
        pg_.Run("DROP ROLE IF EXISTS " + login_);
    }

    std::string Scrambled(const std::string& text) const { return EncryptString(text, key_); }

    // Scheduled batches are the daemon's: no test leaves an atd job behind.
    std::string Settings() const {
        return "[ADMIN:Pellora]\r\nApiPort=0\r\nScheduler=serve\r\nSchedulerUsername=ops\r\nSchedulerPassword=" +
               Scrambled("ops-pw") + "\r\n\r\n[SQL:" + instance_ + "]\r\nDriver=" + kPostgresDriver +
               "\r\nDataSource=" + pg_.DataSource() + "\r\nConnectionType=Sql\r\nSqlUsername=" + login_ +
               "\r\nSqlPassword=" + Scrambled(kLoginPassword) + "\r\nConfiguredDB=" + database_ +
               "\r\nAccessType=public\r\nForceSetUser=0\r\nEmailWhenQueryEmpty=1\r\nPrimaryMailServer=Main\r\n"
               "ApiKey=" + Scrambled(kInstanceKey) +
               "\r\n\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
               std::to_string(smtp_.Port()) +
               "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n";
    }

    void Start(const char* tab) {
        ASSERT_TRUE(window_.Load());
        window_.MakeTabVisible(tab);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    template <typename Control = QWidget>
    Control& Find(const char* name) {
        auto* control = window_.findChild<Control*>(name);
        if (!control) throw std::runtime_error(name);
        return *control;
    }
    void Click(const char* name) { QTest::mouseClick(&Find<QAbstractButton>(name), Qt::LeftButton); }
    void Retype(const char* name, const QString& text) {
        auto& box = Find<QLineEdit>(name);
        box.setFocus();
        box.selectAll();
        QTest::keyClick(&box, Qt::Key_Delete);
        QTest::keyClicks(&box, text);
    }
    // Clicks `button` and types the test mail's address when asked for it.
    void TestWith(const char* button, const char* address = kAddress) {
        prompter_.texts = {address};
        Click(button);
    }

    // How many connections of the login reached `database`, by the server's log.
    int LoginConnectionsTo(const std::string& database) const {
        const std::string line = "connection authorized: user=" + login_ + " database=" + database;
        const std::string log = test::ReadFile(fs::path(pg_.Host) / "server.log");
        int count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    std::vector<BatchSummary> Queued() {
        FileQueueStore store = InstallationQueue(InstallFolder(home_.Path()));
        return ListQueue(store);
    }

    PostgresServer pg_;
    std::string database_;
    std::string login_;
    std::string instance_;
    std::string key_;
    test::TempFolder home_;
    test::SmtpServer smtp_{RefusingOne()};
    std::unique_ptr<test::DaemonProcess> daemon_;
    RecordingPrompter prompter_;
    MainWindow window_{{home_.Path(), false, {}}, prompter_};
};

TEST_F(DatabaseTestsTest, SqlServerTestMailsThroughTheDatabaseAndTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(Start("Sql Servers"));
    prompter_.answer = Answer::Yes;
    TestWith("btnTestSqlServer");
    EXPECT_EQ(prompter_.Last().title, "Test Succeeded");
    EXPECT_EQ(prompter_.Last().text, "Email Sent");

    const std::vector<test::ReceivedMessage> received = smtp_.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, (std::vector<std::string>{kAddress}));
    EXPECT_EQ(received[0].Message.Header("Subject"), "Pellora: Test Email from SQL Server");
    const std::string body = TextOf(received[0].Message);
    for (const std::string& expected : {"SQL Instance Name: " + instance_, "SQL Connection: " + login_,
                                        std::string("Mail Server: Main")})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;
    const std::string line = "sql_server=\"" + instance_ + "\" calling_user=\"" + login_ + "\" status=200";
    EXPECT_NE(daemon_->WaitForLog(line).find(line), std::string::npos);

    // Straight into the configured database: a login may be allowed no other.
    EXPECT_EQ(LoginConnectionsTo(database_), 1);
    EXPECT_EQ(LoginConnectionsTo("postgres"), 0);
}

TEST_F(DatabaseTestsTest, SqlServerTestReportsTheDatabasesRefusalOfAWrongPassword) {
    ASSERT_NO_FATAL_FAILURE(Start("Sql Servers"));
    Retype("txtSqlPassword", "not-the-password");
    prompter_.answers = {Answer::Yes};  // save before the test
    TestWith("btnTestSqlServer");
    EXPECT_EQ(prompter_.Last().title, "Connection Error");
    // The database's own words close the message, with no blank line after.
    EXPECT_EQ(prompter_.Last().text.toStdString(),
              "Could not open connection. Please make sure that the SQL server name is spelled correctly and that "
              "the account you use to connect has sufficient permissions.\r\nconnection to server on socket \"" +
                  pg_.Host + "/.s.PGSQL." + pg_.Port + "\" failed: FATAL:  password authentication failed for user \"" +
                  login_ + "\"");
    EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(DatabaseTestsTest, SqlServerTestReportsAMailTheMailServerRefused) {
    ASSERT_NO_FATAL_FAILURE(Start("Sql Servers"));
    prompter_.answer = Answer::Yes;
    TestWith("btnTestSqlServer", kRefusedAddress);
    EXPECT_EQ(prompter_.Last().title, "Test Failed") << prompter_.Last().text.toStdString();
    EXPECT_TRUE(prompter_.Last().text.startsWith("Test Failed: ")) << prompter_.Last().text.toStdString();
    EXPECT_TRUE(prompter_.Last().text.contains(kRefusedAddress)) << prompter_.Last().text.toStdString();
    EXPECT_TRUE(smtp_.Messages().empty());
}

// The window waits for the call no longer than its command timeout.
TEST_F(DatabaseTestsTest, SqlServerTestEndsWhenTheDaemonNeverAnswers) {
    const test::SilentPort silent;
    PointDatabaseAt(silent.Port());
    ASSERT_NO_FATAL_FAILURE(Start("Sql Servers"));
    prompter_.answer = Answer::Yes;
    TestWith("btnTestSqlServer");
    EXPECT_EQ(prompter_.Last().title, "Test Failed");
    EXPECT_TRUE(prompter_.Last().text.startsWith("Test Failed: Query timeout expired: "))
        << prompter_.Last().text.toStdString();
    EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(DatabaseTestsTest, QueueTestLeavesAUnitForTheQueueInTheInstallationsQueue) {
    ASSERT_NO_FATAL_FAILURE(Start("Queues"));
    prompter_.answer = Answer::Yes;
    TestWith("btnTestQueue");
    EXPECT_EQ(prompter_.Last().title, "Test Succeeded");
    EXPECT_TRUE(prompter_.Last().text.startsWith("Email has been queued successfully."));
    EXPECT_TRUE(smtp_.Messages().empty());

    const std::vector<BatchSummary> batches = Queued();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].Tasks.size(), 1u);
    EXPECT_EQ(batches[0].Tasks[0].Recipient, kAddress);
    EXPECT_EQ(batches[0].Tasks[0].Title, "Nightly digest");
    EXPECT_EQ(batches[0].Units(), 1u);
    EXPECT_TRUE(batches[0].RunTime.has_value());
}

TEST_F(DatabaseTestsTest, QueueTestWithTheDaemonStoppedShowsTheExtensionsError) {
    ASSERT_NO_FATAL_FAILURE(Start("Queues"));
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon_->Port());
    daemon_.reset();
    prompter_.answer = Answer::Yes;
    TestWith("btnTestQueue");
    EXPECT_EQ(prompter_.Last().title, "Test Failed");
    const std::string expected = "Test Failed: ERROR: could not reach Pellora at " + url;
    EXPECT_TRUE(prompter_.Last().text.startsWith(QString::fromStdString(expected)))
        << prompter_.Last().text.toStdString();
    EXPECT_TRUE(Queued().empty());
}

}  // namespace
}  // namespace pellora::config
