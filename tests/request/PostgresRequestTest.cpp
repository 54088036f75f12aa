// Requests against the PostgreSQL cluster of the test run through ODBC: what
// only a server shows, the calling user and database that ForceSetUser
// imposes (through the native client, which holds the session to that user),
// the time-out a request takes from its settings, and a batch whose results
// reach the mail.
#include "RequestTestSupport.h"

#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "server/request/RequestText.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

class PostgresRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
        if (!server) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        server_ = *server;
        UseSettings("");
    }
    void TearDown() override {
        for (const std::string& statement : cleanup_) {
            try {
                server_.Run(statement);
            } catch (const std::exception&) {
            }
        }
    }

    // The section logs in as `user` (the trusted superuser unless given, else
    // with the password "pw") through `driver` (the ODBC driver unless given).
    void UseSettings(const std::string& extra, const std::string& user = {}, const std::string& driver = {}) {
        const std::string login = user.empty() ? server_.User
                                               : user + "\r\nSqlPassword=" +
                                                     EncryptString("pw", LoadScramblerKey(InstallFolder(install.Home())));
        install.WriteSettings(std::string("[SQL:") + kServer + "]\r\nConnectionType=Sql\r\nSqlUsername=" + login +
                              "\r\nDriver=" + (driver.empty() ? server_.Driver : driver) + "\r\nDataSource=" +
                              server_.DataSource() + "\r\nPrimaryMailServer=Pickup\r\n" + extra + "\r\n" +
                              PickupSection());
    }

    std::string Make(const std::string& kind, const std::string& stem) {
        const std::string name = UniqueName(stem);
        server_.Run("create " + kind + " " + QuotePostgresName(name));
        cleanup_.push_back("drop " + kind + " if exists " + QuotePostgresName(name) +
                           (kind == "database" ? " with (force)" : ""));
        return name;
    }

    std::string SentSubject() const {
        const std::vector<MimeNode> mail = install.TakePickedUp();
        return mail.size() != 1 ? "<not one mail>" : mail[0].Header("Subject").value_or("<no subject>");
    }

    PostgresServer server_;
    std::vector<std::string> cleanup_;
    RequestInstallation install;
};

TEST_F(PostgresRequestTest, ForceSetUserRunsAsTheCallingUserInTheCallingDatabase) {
    const std::string role = Make("role", "caller");
    const std::string login = Make("role", "pellora");
    server_.Run("alter role " + QuotePostgresName(login) + " login password 'pw'; grant " + QuotePostgresName(role) +
                " to " + QuotePostgresName(login));
    const std::string callingDb = Make("database", "callingdb");
    const std::string otherDb = Make("database", "otherdb");
    UseSettings("ForceSetUser=1\r\n", login, kPostgresDriver);
    SendMailArguments a = Request();
    a.Subject = "<sql>select current_user || ' in ' || current_database()</sql>";
    a.CallingUser = role;
    a.CallingDb = callingDb;
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    EXPECT_EQ(SentSubject(), role + " in " + callingDb);

    a.DbUse = otherDb;
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    EXPECT_EQ(SentSubject(), role + " in " + otherDb);

    // A batch that leaves the calling user fails, and nothing is mailed.
    a.Subject = "Escaped";
    a.Query = "reset role; select current_user";
    const PelloraError escaped = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(escaped.Number(), kErrorUserChanged) << escaped.Description();
    EXPECT_TRUE(escaped.Source().ends_with(", t:Exec SQL")) << escaped.Source();
    EXPECT_TRUE(install.TakePickedUp().empty());

    // A superuser login could leave any user: refused, as the ODBC client is,
    // which could not check the user between the statements of a batch.
    a.Subject = "<sql>select current_user</sql>";
    a.Query.clear();
    UseSettings("ForceSetUser=1\r\n", {}, kPostgresDriver);
    EXPECT_EQ(FailureOf([&] { install.Send(a); }).Number(), kErrorSuperuserLogin);
    UseSettings("ForceSetUser=1\r\n", login);
    EXPECT_EQ(FailureOf([&] { install.Send(a); }).Number(), kErrorSwitchNotSupported);
    EXPECT_TRUE(install.PickedUp().empty());

    // Without the setting the request runs as the section's own login.
    UseSettings("");
    a.DbUse.clear();
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    EXPECT_EQ(SentSubject(), server_.User);
}

TEST_F(PostgresRequestTest, TimeoutMinusOneTakesTheSetting) {
    UseSettings("Timeout=1\r\n");
    SendMailArguments a = Request();
    a.Query = "select 1 where pg_sleep(3)::text = 'never'";
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_TRUE(failure.Source().ends_with(", t:Exec SQL")) << failure.Source();
    EXPECT_NE(LowerText(failure.Description()).find("timeout"), std::string::npos) << failure.Description();
    EXPECT_TRUE(install.PickedUp().empty());

    a.Timeout = 10;
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
}

TEST_F(PostgresRequestTest, BatchResultsReachTheMessage) {
    const std::string table = UniqueName("orders");
    server_.Run("create table " + table + " (customer text, total int);"
                "insert into " + table + " values ('Ada', 120), ('Brook', 80)");
    cleanup_.push_back("drop table if exists " + table);
    SendMailArguments a = Request("Orders:");
    a.MessageFormat = "html";
    a.Query = "/*<title>Big orders</title>*/ select customer from " + table + " where total > 100";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const std::string html = BodyText(*mail[0].Find("text/html"));
    EXPECT_NE(html.find("Big orders"), std::string::npos) << html;
    EXPECT_NE(html.find("Ada"), std::string::npos);
    EXPECT_EQ(html.find("Brook"), std::string::npos);
}

TEST_F(PostgresRequestTest, AStreamedAttachmentHoldsEveryRowOrNothingIsMailed) {
    // Past its first block a lone SELECT arrives as it is fetched, so its
    // failure comes after rows were already written to the attachment.
    UseSettings("", {}, kPostgresDriver);
    SendMailArguments a = Request("Rows:");
    a.AttachResults = true;
    a.AttachmentFormat = "text";
    a.Separator = ",";
    a.AnsiAttachment = "true";
    a.Query = "select g from generate_series(1, 5000) g";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const std::vector<const MimeNode*> parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    const std::string& csv = parts[0]->Body;
    EXPECT_NE(csv.find("\"1\""), std::string::npos) << csv.substr(0, 200);
    EXPECT_NE(csv.find("\"5000\""), std::string::npos) << csv.substr(csv.size() - std::min<std::size_t>(csv.size(), 200));

    a.Query = "select 1/(4000 - g) from generate_series(1, 5000) g";
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_TRUE(failure.Source().ends_with(", t:Exec SQL")) << failure.Source();
    EXPECT_NE(failure.Description().find("division by zero"), std::string::npos) << failure.Description();
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

}  // namespace
}  // namespace pellora::test
