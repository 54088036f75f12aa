// What a strict server checks before it takes a message: the EHLO name
// (Postfix's reject_non_fqdn_helo_hostname) and international addresses,
// A-label and Unicode domains and Unicode local parts with and without
// SMTPUTF8. Real aiosmtpd servers on loopback; the envelope is read at the server.
#include "mail/MailTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pellora::test {
namespace {

// Sends mail through real SMTP servers and checks the greeting name and addresses that each server
// recorded. A test starts a server, which also points the installation's settings at its port,
// then sends a request and reads either the received messages or the error kept from the send.
// StartServer has to run before Send, since it writes the mail section. Calling it again replaces
// both server and settings, so counts start anew.
class MailGreetingTest : public ::testing::Test {
protected:
    // The returned reference, like anything read through server_, is good only until the next
    // StartServer call, which destroys the server before it.
    SmtpServer& StartServer(SmtpServerOptions options, const std::string& extra = {}) {
        server_ = std::make_unique<SmtpServer>(std::move(options));
        install_.WriteSettings(SmtpSection("Main", server_->Port(), extra));
        return *server_;
    }

    // Makes a new Mail each time, so the settings written last apply, and copies its error out
    // before it goes away. On success error_ is overwritten too.
    bool Send(SendRequest& request) {
        Mail mail = install_.MakeMail();
        const bool sent = request.SendWith(mail);
        error_ = mail.Error();
        return sent;
    }

    MailInstallation install_;
    std::unique_ptr<SmtpServer> server_;
    CustomError error_;
};

SmtpServerOptions StrictServer(bool smtpUtf8 = false) {
    SmtpServerOptions options;
    options.RequireQualifiedHelo = true;
    options.SmtpUtf8 = smtpUtf8;
    return options;
}

bool IsQualified(const std::string& name) {
    if (name.starts_with("[")) return name.ends_with("]");
    return name.find('.') != std::string::npos;
}

TEST_F(MailGreetingTest, AServerThatRefusesABareHostNameTakesTheDefaultGreeting) {
    StartServer(StrictServer());
    SendRequest request;
    ASSERT_TRUE(Send(request)) << error_.Description;
    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u);
    // This machine's qualified name where it has one, else the address literal of the connection.
    EXPECT_TRUE(IsQualified(messages[0].Helo)) << messages[0].Helo;
    if (messages[0].Helo.starts_with("[")) {
        EXPECT_EQ(messages[0].Helo, "[127.0.0.1]");
    }
}

TEST_F(MailGreetingTest, HeloNameIsGivenAsSetAndABadOneIsRefusedBeforeConnecting) {
    StartServer(StrictServer(), "HeloName=relay.example.org\r\n");
    SendRequest request;
    ASSERT_TRUE(Send(request)) << error_.Description;
    ASSERT_EQ(server_->Messages().size(), 1u);
    EXPECT_EQ(server_->Messages()[0].Helo, "relay.example.org");

    // A space, an empty label and an underscore each make the name unusable. Every round has its
    // own server, so zero connections shows that this very name was refused before dialling.
    for (const std::string bad : {"two words", "vm..local", "bad_name.example"}) {
        StartServer(StrictServer(), "HeloName=" + bad + "\r\n");
        EXPECT_FALSE(Send(request)) << bad;
        EXPECT_EQ(error_.Number, 50035) << bad;
        EXPECT_NE(error_.Description.find("Parameter HeloName is " + bad + "."), std::string::npos) << error_.Description;
        EXPECT_EQ(server_->Connections(), 0) << bad;
    }
}

TEST_F(MailGreetingTest, ALabelAndUnicodeDomainsGoOutAsALabelsInEnvelopeAndHeaders) {
    StartServer(StrictServer());
    SendRequest request;
    request.FromAddress = "Jürgen <reports@bücher.example>";
    request.Recipients = "reports@xn--mller-kva.example;Zoë <zoe@müller.example>";
    request.CopyRecipients = "copy@XN--MLLER-KVA.example";  // A-labels pass as written
    ASSERT_TRUE(Send(request)) << error_.Description;
    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].MailFrom, "reports@xn--bcher-kva.example");
    // The envelope lists To before Cc. Only the Unicode domain is converted; the upper-case
    // A-label keeps its case.
    EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"reports@xn--mller-kva.example",
                                                                "zoe@xn--mller-kva.example",
                                                                "copy@XN--MLLER-KVA.example"}));
    // Once the domains are A-labels every envelope address is ASCII, and the Unicode display names
    // do not call for SMTPUTF8.
    EXPECT_FALSE(messages[0].SmtpUtf8);
    const MimeNode& root = messages[0].Message;
    EXPECT_NE(root.RawHeader("To")->Raw.find("zoe@xn--mller-kva.example"), std::string::npos) << root.RawHeader("To")->Raw;
    EXPECT_NE(root.RawHeader("From")->Raw.find("reports@xn--bcher-kva.example"), std::string::npos);
}

TEST_F(MailGreetingTest, AUnicodeLocalPartTravelsWithSmtpUtf8OrIsRefusedClearlyWithout) {
    StartServer(StrictServer(/*smtpUtf8=*/true));
    SendRequest request;
    request.Recipients = "jürgen@müller.example";
    ASSERT_TRUE(Send(request)) << error_.Description;
    ASSERT_EQ(server_->Messages().size(), 1u);
    // The domain still becomes an A-label; only the local part, which has no such ASCII form,
    // stays Unicode.
    EXPECT_EQ(server_->Messages()[0].Recipients, (std::vector<std::string>{"jürgen@xn--mller-kva.example"}));
    EXPECT_TRUE(server_->Messages()[0].SmtpUtf8);

    StartServer(StrictServer(/*smtpUtf8=*/false));
    // The same request goes to a server without the extension, and must fail before any message is
    // accepted.
    EXPECT_FALSE(Send(request));
    EXPECT_EQ(error_.Number, 50039);
    EXPECT_NE(error_.Description.find("does not offer SMTPUTF8, which the address jürgen@xn--mller-kva.example needs: "
                                      "its local part is not ASCII."),
              std::string::npos)
        << error_.Description;
    EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(MailGreetingTest, DomainsThatAreNoDomainNamesAreRefused) {
    StartServer(StrictServer());
    // Among these are a space, an A-label prefix with nothing after it, a zero-width space
    // (U+200B) and a UTF-8 lead byte with no continuation byte.
    for (const std::string bad : {"a@exa mple.com", "a@xn--.example", "a@xn--zzzzzz.example", "a@\xe2\x80\x8b.example", "a@b\xc3"}) {
        SendRequest request;
        request.Recipients = bad;
        EXPECT_FALSE(Send(request)) << bad;
        EXPECT_NE(error_.Description.find("is not a valid e-mail address."), std::string::npos) << error_.Description;
    }
    EXPECT_EQ(server_->Accepted(), 0);
}

}  // namespace
}  // namespace pellora::test
