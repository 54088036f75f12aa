// Delivery through real SMTP servers on loopback: fail-over to the secondary
// mail server (with only what the primary did not deliver), "continue" mode with a refused recipient, and redirection of
// every message by the settings, and the default domain on a list a query gave.
#include "RequestTestSupport.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// Every test follows the same path: UseMailServers writes the settings, install.Send runs one
// request, and the loopback servers then show which envelopes really arrived. The result rows and
// the delivered mail are checked apart, because either can be right while the other is wrong.
// GoogleTest builds a new fixture for each test, so no settings or servers carry over.
class DeliveryTest : public ::testing::Test {
protected:
    // Each call replaces the settings, so one test can switch servers or modes between two sends.
    // The lines in sqlExtra land inside the SQL section and must bring their own line ends.
    void UseMailServers(const std::string& sqlExtra, const std::string& mailSections) {
        install.WriteSettings(SqlSection(sqlExtra, "Primary") + mailSections);
    }

    RequestInstallation install;
};

TEST_F(DeliveryTest, SecondaryServerSendsWhenThePrimaryFails) {
    RefusingPort refusing;
    SmtpServer secondary;
    UseMailServers("SecondaryMailServer=Secondary\r\n",
                   SmtpSection("Primary", refusing.Port()) + SmtpSection("Secondary", secondary.Port()));
    // The caller gets the plain success row: the failed first attempt leaves no trace in the
    // result.
    EXPECT_EQ(install.Send(Request("Over the second server")), ResultList{"Mail sent"});
    const std::vector<ReceivedMessage> received = secondary.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"to@example.com"});
    EXPECT_NE(BodyText(*BodyPart(received[0].Message)).find("Over the second server"), std::string::npos);
}

TEST_F(DeliveryTest, SecondaryServerSendsOnlyWhatThePrimaryDidNot) {
    SmtpServerOptions refusingBob;
    refusingBob.RefusedRecipients = {"bob@example.com"};
    SmtpServer primary(refusingBob);
    SmtpServer secondary;
    UseMailServers("SecondaryMailServer=Secondary\r\n",
                   SmtpSection("Primary", primary.Port()) + SmtpSection("Secondary", secondary.Port()));
    SendMailArguments a = Request();
    // The empty entry between the two semicolons addresses nobody, so this list makes three
    // messages, not four.
    a.Recipients = "ann@example.com;;bob@example.com;cy@example.com";
    // Separate messages are what let the primary finish part of the request before it fails.
    a.OnePerRecipient = true;
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    // The primary takes ann and refuses bob, and cy is not delivered there. The secondary then
    // gets bob and cy only; starting over from the whole list would send ann a second copy.
    EXPECT_EQ(EnvelopeTo(primary.Messages()), std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(EnvelopeTo(secondary.Messages()), (std::vector<std::string>{"bob@example.com", "cy@example.com"}));
}

TEST_F(DeliveryTest, BothServersFailingReportsTheSecondary) {
    RefusingPort primary;
    RefusingPort secondary;
    UseMailServers("SecondaryMailServer=Secondary\r\n",
                   SmtpSection("Primary", primary.Port()) + SmtpSection("Secondary", secondary.Port()));
    const PelloraError failure = FailureOf([&] { install.Send(Request()); });
    EXPECT_EQ(failure.Number(), 50039);
    EXPECT_EQ(failure.Source(), "Pellora.EXE, Mail, SendMail, t:Secondary");
    // The port in the text shows that the description, like the source, belongs to the last server
    // tried.
    EXPECT_NE(failure.Description().find(std::to_string(secondary.Port())), std::string::npos)
        << failure.Description();

    // Without a secondary the same kind of failure must name the primary, which proves that the
    // suffix follows the server and is not fixed.
    UseMailServers("", SmtpSection("Primary", primary.Port()));
    EXPECT_EQ(FailureOf([&] { install.Send(Request()); }).Source(), "Pellora.EXE, Mail, SendMail, t:Primary");
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(DeliveryTest, ContinueModeListsEachRefusedAddress) {
    SmtpServerOptions options;
    options.RefusedRecipients = {"bob@example.com"};
    // One server serves both cases and keeps its messages, so the delivered list further down
    // holds ann and cy twice.
    SmtpServer server(options);
    SendMailArguments a = Request();
    a.Recipients = "ann@example.com;bob@example.com;cy@example.com";
    a.OnePerRecipient = true;
    struct Case {
        std::string SettingsExtra;
        std::string ExceptionMode;
    };
    // The argument itself, and DEFAULT taking the setting.
    for (const Case& c : {Case{"", "Continue"}, Case{"ExceptionMode=CONTINUE\r\n", "DEFAULT"}}) {
        UseMailServers(c.SettingsExtra, SmtpSection("Primary", server.Port()));
        a.ExceptionMode = c.ExceptionMode;
        const ResultList rows = install.Send(a);
        // Only the refused address gets a row, followed by one closing row; ann and cy are not
        // listed.
        ASSERT_EQ(rows.size(), 2u) << c.ExceptionMode;
        // A result of 0 from rfind with start position 0 means the row begins with this text.
        EXPECT_EQ(rows[0].rfind("Error emailing to bob@example.com. ", 0), 0u) << rows[0];
        // 550 is the SMTP reply for a refused mailbox, so the server's own answer reaches the
        // caller.
        EXPECT_NE(rows[0].find("550"), std::string::npos) << rows[0];
        EXPECT_EQ(rows[1], "Mail sent with errors");
    }
    std::vector<std::string> delivered;
    for (const ReceivedMessage& message : server.Messages()) delivered.push_back(message.Recipients.at(0));
    EXPECT_EQ(delivered, (std::vector<std::string>{"ann@example.com", "cy@example.com", "ann@example.com",
                                                   "cy@example.com"}));

    // Stop mode: the refusal fails the request.
    a.ExceptionMode = "DEFAULT";
    // With no ExceptionMode in the settings, DEFAULT has nothing to take over and the request
    // stops at bob.
    UseMailServers("", SmtpSection("Primary", server.Port()));
    EXPECT_EQ(FailureOf([&] { install.Send(a); }).Number(), 50039);
}

// An address no server could take is a row of its own in "continue" mode,
// not a failure of the server (which would end the request, or try the
// other server for nothing).
TEST_F(DeliveryTest, ContinueModeListsAnUnusableAddress) {
    SmtpServer server;
    UseMailServers("", SmtpSection("Primary", server.Port()));
    struct Case {
        std::string Recipients;
        bool OnePerRecipient;
        std::vector<std::string> Delivered;
    };
    // A bad address on its own still returns rows though nothing is sent; between two good ones it
    // must not hold up the address after it.
    const Case cases[] = {
        {"bad address", false, {}},
        {"ann@example.com;bad address;cy@example.com", true, {"ann@example.com", "cy@example.com"}},
    };
    for (const Case& c : cases) {
        // The server also holds the messages of earlier cases, so only those from this index on
        // belong to the current one.
        const std::size_t before = server.Messages().size();
        SendMailArguments a = Request();
        a.Recipients = c.Recipients;
        a.OnePerRecipient = c.OnePerRecipient;
        a.ExceptionMode = "continue";
        const ResultList rows = install.Send(a);
        ASSERT_EQ(rows.size(), 2u) << c.Recipients;
        EXPECT_EQ(rows[0].rfind("Error emailing to bad address. ", 0), 0u) << rows[0];
        EXPECT_NE(rows[0].find("not a valid e-mail address"), std::string::npos) << rows[0];
        EXPECT_EQ(rows[1], "Mail sent with errors");
        const std::vector<ReceivedMessage> received = server.Messages();
        std::vector<std::string> delivered;
        for (std::size_t i = before; i < received.size(); ++i) delivered.push_back(received[i].Recipients.at(0));
        EXPECT_EQ(delivered, c.Delivered) << c.Recipients;
    }
    SendMailArguments a = Request();
    // Outside "continue" mode the same address fails the whole request.
    a.Recipients = "bad address";
    EXPECT_EQ(FailureOf([&] { install.Send(a); }).Number(), 50039);
}

TEST_F(DeliveryTest, NullRowInASqlRecipientListAddressesNobodyWithADefaultDomain) {
    // The nulls sit in the middle and at the end of the list. Taken as empty names they would turn
    // into "@corp.example"; instead the four rows give two recipients.
    install.RunSql("create table staff(login text, pos int);"
                   "insert into staff values('ann', 1), (null, 2), ('bob', 3), (null, 4);");
    SmtpServer server;
    UseMailServers("", SmtpSection("Primary", server.Port(), "DefaultDomain=corp.example\r\n"));
    SendMailArguments a = Request();
    // The order by keeps the nulls in those places and makes the exact comparison of the
    // recipients valid.
    a.Recipients = "<sql>select login from staff order by pos</sql>";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, (std::vector<std::string>{"ann@corp.example", "bob@corp.example"}));
}

TEST_F(DeliveryTest, RedirectAllEmailToReplacesEveryAddress) {
    SmtpServer server;
    UseMailServers("RedirectAllEmailTo=qa@example.com\r\n", SmtpSection("Primary", server.Port()));
    SendMailArguments a = Request();
    a.Recipients = "ann@example.com;bob@example.com";
    a.CopyRecipients = "cc@example.com";
    a.BlindCopyRecipients = "bcc@example.com";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    // Two To addresses, one Cc and one Bcc shrink to a single envelope recipient, not to four
    // copies for the same mailbox.
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"qa@example.com"});
    // Envelope and headers are separate in SMTP, so a redirected envelope alone would not prove
    // that the original addresses are gone from the message.
    EXPECT_EQ(received[0].Message.Header("To").value_or(""), "qa@example.com");
    EXPECT_FALSE(received[0].Message.Header("Cc").has_value());
}

}  // namespace
}  // namespace pellora::test
