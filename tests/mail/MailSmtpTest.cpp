// Send against a real SMTP server on loopback (aiosmtpd): what arrives is read
// back with Python's mail reader and checked part by part.
#include "common/TextTools.h"
#include "mail/MailTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test {
namespace {

// Sends mail over loopback to a test SMTP server and checks what arrived, or the error that a
// failed send left behind. A test starts a server, writes mail sections that carry its port, sends
// a SendRequest and reads the server's messages back. The fixture shares the installation, the
// current server and the last error between these steps. The server has to exist before its port
// can go into a section or an expected text, and starting another one drops the messages of the
// one before. MailRefusalTest adds a server that turns one address down.
class MailSmtpTest : public ::testing::Test {
protected:
    // Starts the server and writes MAIL:Main for it; `extra` lines come first and so win.
    SmtpServer& StartServer(SmtpServerOptions options = {}, const std::string& extra = {}) {
        // The port is known only once the server exists, so the settings follow it. A repeated
        // call destroys the earlier server, and references to it or its messages end there.
        server_ = std::make_unique<SmtpServer>(std::move(options));
        install_.WriteSettings(SmtpSection("Main", server_->Port(), extra));
        return *server_;
    }

    // A new Mail for each call keeps one send from leaning on the state of another. The error is
    // stored after a success as well, so a test can check that it is 0.
    bool Send(SendRequest& request) {
        Mail mail = install_.MakeMail();
        const bool sent = request.SendWith(mail);
        error_ = mail.Error();
        return sent;
    }

    // Host and port in the form the error texts use. Needs a started server, as server_ is null
    // until then.
    std::string ServerName() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

    // Makes Pellora accept the test server's certificate. TLS tests that expect a delivery add
    // this line; the one about an unknown certificate leaves it out.
    static std::string CaFileLine() {
        return "SmtpCAFile=" + TestCertificate::Get().Certificate.string() + "\r\n";
    }

    // The password goes into the settings scrambled, so callers pass it in clear. The lines are
    // meant for the `extra` text of a section, where they come ahead of the defaults.
    std::string LoginLines(const std::string& method, const std::string& user, const std::string& password) const {
        return "AuthenticationMethod=" + method + "\r\nUsername=" + user + "\r\nPassword=" +
               MailInstallation::Scrambled(password) + "\r\n";
    }

    MailInstallation install_;
    std::unique_ptr<SmtpServer> server_;
    CustomError error_;
};

// Without the cast a byte such as 0xC3 would be negative where char is signed, and would pass as
// below 0x80. An empty text counts as ASCII.
bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Used for names whose letter case carries no meaning, such as character sets and transfer
// encodings.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

SmtpServerOptions TlsServer(SmtpTls tls) {
    SmtpServerOptions options;
    options.Tls = tls;
    return options;
}

// A server that requires the login user / password.
SmtpServerOptions LoginServer(const std::string& password, SmtpTls tls, const std::string& onlyMechanism = {}) {
    SmtpServerOptions options = TlsServer(tls);
    options.User = "reports";
    options.Password = password;
    options.OnlyMechanism = onlyMechanism;
    // A server without TLS has to accept a login in clear, or no login could succeed there. With
    // TLS on offer, a login before encryption is not accepted.
    options.LoginWithoutTls = tls == SmtpTls::None;
    return options;
}

TEST_F(MailSmtpTest, TextMessageCarriesEncodedHeadersAndTheWholeEnvelopeButNoBcc) {
    StartServer();
    SendRequest request;
    request.Recipients = "Zoë Müller <zoe@example.com>";
    request.CopyRecipients = "cc@example.com";
    request.BlindCopyRecipients = "hidden@example.com";
    request.FromAddress = "Jürgen Weiß <juergen@example.com>";
    request.ReplyTo = "replies@example.com";
    request.Subject = "Umsätze für März – 2024";
    // A line with a single dot ends the data in SMTP, and a leading dot is doubled on the way and
    // taken off again by the receiver. Both kinds of line have to arrive as written.
    request.Message = "Grüße\r\nZeile zwei\r\n.\r\n.hidden dot\r\nEnde";
    ASSERT_TRUE(Send(request)) << error_.Description;

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u);
    const ReceivedMessage& received = messages[0];
    // The envelope holds the bare address; the display name stays in the From header.
    EXPECT_EQ(received.MailFrom, "juergen@example.com");
    // Blind copies are addressed here in the envelope, after To and Cc, and appear nowhere in the
    // message itself.
    EXPECT_EQ(received.Recipients,
              (std::vector<std::string>{"zoe@example.com", "cc@example.com", "hidden@example.com"}));
    const MimeNode& root = received.Message;
    // Header gives the decoded value, so it compares directly with the request. The encoded form
    // is looked at through Raw further down.
    EXPECT_EQ(root.Header("Subject"), request.Subject);
    EXPECT_EQ(root.Header("From"), "Jürgen Weiß <juergen@example.com>");
    EXPECT_EQ(root.Header("To"), "Zoë Müller <zoe@example.com>");
    EXPECT_EQ(root.Header("Cc"), "cc@example.com");
    EXPECT_EQ(root.Header("Reply-To"), "replies@example.com");
    EXPECT_EQ(root.Header("MIME-Version"), "1.0");
    EXPECT_TRUE(root.Header("Date").has_value());
    ASSERT_TRUE(root.Header("Message-Id").has_value());
    EXPECT_TRUE(root.Header("Message-Id")->ends_with("@example.com>"));
    EXPECT_EQ(root.HeaderCount("Bcc"), 0u);
    // A request that leaves Importance at its default writes neither of the two priority headers.
    EXPECT_EQ(root.HeaderCount("Importance"), 0u);
    EXPECT_EQ(root.HeaderCount("X-Priority"), 0u);
    // Searches the whole raw message, so the address may not turn up under another header name or
    // in the body either.
    EXPECT_EQ(received.Raw.find("hidden@example.com"), std::string::npos);
    for (const MailHeader& header : root.Headers) EXPECT_TRUE(IsAscii(header.Raw)) << header.Name;
    EXPECT_NE(Lower(root.RawHeader("Subject")->Raw).find("=?utf-8?"), std::string::npos);

    EXPECT_EQ(root.ContentType, "text/plain");
    EXPECT_EQ(Lower(root.Charset), "utf-8");
    // Line breaks read as a single \n here, and one is added after the last line, which had none
    // in the request.
    EXPECT_EQ(TextOf(root), "Grüße\nZeile zwei\n.\n.hidden dot\nEnde\n");
}

TEST_F(MailSmtpTest, HtmlWithInlineImageAndAttachmentsNestsMixedRelatedAlternative) {
    StartServer();
    const TempFolder files;
    // The length of 16 is 8 bytes of signature, 4 bytes with three NULs and 4 for IHDR. Without it
    // the text would end at the first NUL.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(3000, '\x7f');
    const std::string pdf = std::string("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n\0\x01\r\n", 19) + std::string(5000, 'x');
    const std::string csv = "Region,Total\r\nNorth,1200\r\n";
    const std::string logo = files.Write("logo.png", png).string();
    // The upper-case suffix must still give application/pdf, while the file name keeps its
    // spelling.
    const std::string report = files.Write("report.PDF", pdf).string();
    const std::string data = files.Write("data.csv", csv).string();
    // The content is no workbook, so the spreadsheet type below has to come from the suffix. The
    // umlaut makes the file name need encoding.
    const std::string sheet = files.Write("Bericht März.xlsx", "PK\x03\x04 not really a workbook").string();

    SendRequest request;
    request.MessageFormat = "HTML";
    // Holds the cases the plain-text version has to deal with: a title, style and script that must
    // not show, entities, a forced line break and a table.
    request.Message =
        "<html><head><title>Hidden title</title><style>p { color: red; }</style>"
        "<script>alert('hidden');</script></head><body><h1>Sales &amp; Costs</h1>"
        "<p>Caf&eacute; &lt;ok&gt;<br>second line</p>"
        "<table><tr><th>Region</th><th>Total</th></tr><tr><td>North</td><td>1&nbsp;200</td></tr></table>"
        "<img src=\"cid:logo.png\"></body></html>";
    request.Attachments = report + ";" + data + ";" + sheet;
    request.InlineImages = {logo};
    ASSERT_TRUE(Send(request)) << error_.Description;

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u);
    const MimeNode& root = messages[0].Message;
    // An ASSERT, because the checks that follow index into Parts and rely on exactly this nesting.
    ASSERT_EQ(root.Structure(),
              "multipart/mixed(multipart/related(multipart/alternative(text/plain,text/html),image/png),"
              "application/pdf,text/csv,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet)");
    const MimeNode& related = root.Parts[0];
    // A multipart/related names the type of its root part in this parameter; here that part is the
    // alternative holding both texts.
    EXPECT_NE(related.RawHeader("Content-Type")->Raw.find("type=\"multipart/alternative\""), std::string::npos);
    const MimeNode& alternative = related.Parts[0];
    // The text part is derived from the HTML. Blocks are parted by a blank line, a forced break
    // gives one line break, table cells are joined by a tab and rows by a line break. Title, style
    // and script leave nothing.
    EXPECT_EQ(TextOf(alternative.Parts[0]), "Sales & Costs\n\nCafé <ok>\nsecond line\n\nRegion\tTotal\nNorth\t1 200");
    EXPECT_EQ(TextOf(alternative.Parts[1]), request.Message);

    const MimeNode& image = related.Parts[1];
    // The id is the file name in angle brackets, which is what "cid:logo.png" in the HTML refers
    // to.
    EXPECT_EQ(image.ContentId, "<logo.png>");
    EXPECT_EQ(image.Disposition, "inline");
    EXPECT_EQ(image.Body, png);

    const MimeNode& pdfPart = root.Parts[1];
    EXPECT_EQ(pdfPart.FileName, "report.PDF");
    EXPECT_EQ(pdfPart.Disposition, "attachment");
    EXPECT_EQ(Lower(pdfPart.TransferEncoding), "base64");
    // Body holds the decoded bytes, so base64 does not show in the comparison.
    EXPECT_EQ(pdfPart.Body, pdf);
    EXPECT_EQ(root.Parts[2].FileName, "data.csv");
    EXPECT_EQ(root.Parts[2].Body, csv);
    EXPECT_EQ(root.Parts[3].FileName, "Bericht März.xlsx");
    // The name read back above is the decoded one; on the wire the headers of this part must be
    // ASCII.
    for (const MailHeader& header : root.Parts[3].Headers) EXPECT_TRUE(IsAscii(header.Raw)) << header.Name;
}

TEST_F(MailSmtpTest, OnlyHtmlInAnyLetterCaseMakesAnHtmlMessage) {
    StartServer();
    // "htm" shows that a near miss does not count as HTML. An empty format also gives plain text,
    // so an unknown value never fails the send.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTML", "multipart/alternative(text/plain,text/html)"},
        {"html", "multipart/alternative(text/plain,text/html)"},
        {"hTmL", "multipart/alternative(text/plain,text/html)"},
        {"text", "text/plain"},
        {"", "text/plain"},
        {"htm", "text/plain"}};
    for (const auto& [format, structure] : cases) {
        SendRequest request;
        request.MessageFormat = format;
        request.Message = "<p>Hello</p>";
        ASSERT_TRUE(Send(request)) << format << ": " << error_.Description;
    }
    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), cases.size());
    // Messages come in the order they were sent, so index i belongs to case i. The count was
    // asserted first to keep the index in range.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(messages[i].Message.Structure(), cases[i].second) << "format " << cases[i].first;
}

TEST_F(MailSmtpTest, ImportanceZeroAndTwoSetStandardHeadersAndOneSetsNone) {
    StartServer();
    struct Case {
        std::int16_t importance;
        std::optional<std::string> header;
        std::optional<std::string> priority;
    };
    // std::nullopt stands for a header that is absent, not one that is empty. The two scales run
    // in opposite directions: 0 gives low and 5, 2 gives high and 1.
    const std::vector<Case> cases = {{0, "low", "5"}, {1, std::nullopt, std::nullopt}, {2, "high", "1"}};
    for (const Case& c : cases) {
        SendRequest request;
        request.Importance = c.importance;
        ASSERT_TRUE(Send(request)) << error_.Description;
    }
    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(messages[i].Message.Header("Importance"), cases[i].header) << cases[i].importance;
        EXPECT_EQ(messages[i].Message.Header("X-Priority"), cases[i].priority) << cases[i].importance;
    }
}

TEST_F(MailSmtpTest, ImportanceOutsideZeroToTwoFailsBeforeAnythingIsSent) {
    StartServer();
    SendRequest request;
    request.Importance = 5;
    EXPECT_FALSE(Send(request));
    // The configuration stage has a number of its own, so a caller can tell a bad parameter from
    // the 50039 of a failed delivery.
    EXPECT_EQ(error_.Number, 50036);
    EXPECT_EQ(error_.Description,
              "Error configuring parameters of the CDO.Configuration object.\r\n"
              "Importance 5 is not one of 0 (low), 1 (normal) and 2 (high).");
    EXPECT_TRUE(server_->Messages().empty());
}

TEST_F(MailSmtpTest, OnePerRecipientSendsEachToAddressItsOwnCopyWithTheCopies) {
    StartServer();
    SendRequest request;
    request.Recipients = "a@example.com;b@example.com;c@example.com";
    request.CopyRecipients = "cc@example.com";
    request.BlindCopyRecipients = "bcc@example.com";
    request.OnePerRecipient = true;
    ASSERT_TRUE(Send(request)) << error_.Description;

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 3u);
    const std::vector<std::string> to = {"a@example.com", "b@example.com", "c@example.com"};
    // Three To addresses make three submissions, each with one To address and all the copies, so
    // cc and bcc get the message three times.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].Message.Header("To"), to[i]);
        EXPECT_EQ(messages[i].Message.Header("Cc"), "cc@example.com");
        EXPECT_EQ(messages[i].Recipients, (std::vector<std::string>{to[i], "cc@example.com", "bcc@example.com"}));
    }
    // Each copy is a message in its own right; with a shared id a mailbox that receives several
    // could drop them as duplicates.
    EXPECT_NE(messages[0].Message.Header("Message-Id"), messages[1].Message.Header("Message-Id"));
}

// SMTP refuses lines over 998 bytes: a body written on one long line (HTML
// often is) must travel encoded, and arrive as it was.
TEST_F(MailSmtpTest, ABodyOnOneLongLineIsEncodedAndArrivesWhole) {
    StartServer();
    // 15 bytes of opening tags, 3000 of text and 18 of closing tags make 3033 bytes without a
    // break, about three times the limit.
    const std::string line = "<table><tr><td>" + std::string(3000, 'x') + "</td></tr></table>";
    // HTML goes first, so messages[0] is searched for text/html and messages[1] for text/plain.
    for (const char* format : {"html", "text"}) {
        SendRequest request;
        request.MessageFormat = format;
        request.Message = line;
        ASSERT_TRUE(Send(request)) << format << ": " << error_.Description;
    }
    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 2u);
    // A text body ends with its line break.
    for (const std::string& body : {messages[0].Message.Find("text/html")->Body,
                                    messages[1].Message.Find("text/plain")->Body}) {
        // The view points into `body`, which lives for the whole turn of the loop.
        const std::string_view text = TrimEnd(body, "\r\n");
        // Compared inside EXPECT_TRUE so that a failure prints the length rather than two texts of
        // 3000 characters.
        EXPECT_TRUE(text == line) << text.size() << " bytes arrived";
    }
}

class MailRefusalTest : public MailSmtpTest {
protected:
    // Runs before each test body, so the tests of this class send at once and do not call
    // StartServer.
    void SetUp() override {
        SmtpServerOptions options;
        options.RefusedRecipients = {"b@example.com"};
        StartServer(options);
    }

    // The refused address stands in the middle, which shows both what was delivered before the
    // refusal and whether the next address is still tried.
    SendRequest ThreeRecipients(const std::string& mode) const {
        SendRequest request;
        request.Recipients = "a@example.com;b@example.com;c@example.com";
        request.OnePerRecipient = true;
        request.ExceptionMode = mode;
        return request;
    }

    // Pellora's own words followed by the server's reply, which the error is expected to pass on
    // in full. Built at run time because the port changes with each server.
    std::string Refusal() const {
        return "The SMTP server " + ServerName() +
               " refused the recipient b@example.com: 550 5.1.1 <b@example.com>: Recipient address rejected: User "
               "unknown.";
    }

    // Reads the To header of each message in order of arrival. The dereference relies on that
    // header being present.
    std::vector<std::string> DeliveredTo() const {
        std::vector<std::string> to;
        for (const ReceivedMessage& message : server_->Messages()) to.push_back(*message.Message.Header("To"));
        return to;
    }
};

TEST_F(MailRefusalTest, ContinueModeRecordsTheRefusalAndStillTriesTheThird) {
    SendRequest request = ThreeRecipients("Continue");
    // The list ends in a blank entry. A new entry goes in before it and earlier rows stay, so
    // {"earlier row", ""} becomes {"earlier row", refusal, ""}.
    request.Exceptions = {"earlier row", ""};
    // With two of three copies delivered the send counts as a success, and the refusal shows only
    // in Exceptions.
    EXPECT_TRUE(Send(request)) << error_.Description;
    EXPECT_EQ(error_.Number, 0);
    EXPECT_EQ(request.Exceptions,
              (std::vector<std::string>{"earlier row", "Error emailing to b@example.com. " + Refusal(), ""}));
    EXPECT_EQ(DeliveredTo(), (std::vector<std::string>{"a@example.com", "c@example.com"}));
}

TEST_F(MailRefusalTest, StopModeFailsWith50039AndDoesNotTryTheThird) {
    SendRequest request = ThreeRecipients("stop");
    EXPECT_FALSE(Send(request));
    // In this mode the refusal goes to the error and leaves Exceptions as it was.
    EXPECT_EQ(error_.Number, 50039);
    EXPECT_EQ(error_.Source, "Pellora.EXE, Mail, SendMail");
    EXPECT_EQ(error_.Description, "Error sending email.\r\nError emailing to b@example.com. " + Refusal());
    EXPECT_EQ(request.Exceptions, std::vector<std::string>{""});
    // The copy sent before the refusal stays delivered; stopping does not take it back.
    EXPECT_EQ(DeliveredTo(), std::vector<std::string>{"a@example.com"});
}

TEST_F(MailRefusalTest, OneRefusedAddressInAListRefusesTheWholeSubmission) {
    SendRequest request;
    request.Recipients = "a@example.com;b@example.com";
    EXPECT_FALSE(Send(request));
    // Without OnePerRecipient the list is one submission, so the error names the whole list
    // although only one address was refused. The accepted one gets nothing.
    EXPECT_EQ(error_.Description, "Error sending email.\r\nError emailing to a@example.com;b@example.com. " + Refusal());
    EXPECT_TRUE(server_->Messages().empty());
}

TEST_F(MailRefusalTest, ContinueModeSendsAListPastARefusedAddressAndRecordsIt) {
    SendRequest request;
    request.Recipients = "a@example.com";
    request.CopyRecipients = "b@example.com;c@example.com";
    request.ExceptionMode = "continue";
    EXPECT_TRUE(Send(request)) << error_.Description;
    // Here only the refused address is recorded, not the list it stood in.
    EXPECT_EQ(request.Exceptions, (std::vector<std::string>{"Error emailing to b@example.com. " + Refusal(), ""}));
    ASSERT_EQ(server_->Messages().size(), 1u);
    // Still a single message: the refused address is dropped from the envelope and the others go
    // out together.
    EXPECT_EQ(server_->Messages()[0].Recipients, (std::vector<std::string>{"a@example.com", "c@example.com"}));
}

TEST_F(MailRefusalTest, ContinueModeWithNothingDeliveredFailsSoTheCallerCanFailOver) {
    SendRequest request;
    request.Recipients = "b@example.com";
    request.ExceptionMode = "continue";
    // Even in continue mode a send that reaches nobody returns false. The text then goes to the
    // error and not to Exceptions, where a caller that checks only the result would miss it.
    EXPECT_FALSE(Send(request));
    EXPECT_EQ(error_.Number, 50039);
    EXPECT_EQ(error_.Description, "Error sending email.\r\nError emailing to b@example.com. " + Refusal());
    EXPECT_EQ(request.Exceptions, std::vector<std::string>{""});
}

TEST_F(MailSmtpTest, DefaultDomainCompletesBareNamesInEveryList) {
    // Built by hand rather than with StartServer, because two sections have to share one port.
    server_ = std::make_unique<SmtpServer>();
    install_.WriteSettings(SmtpSection("Main", server_->Port(), "DefaultDomain=example.com\r\n") +
                           SmtpSection("AtForm", server_->Port(), "DefaultDomain=@example.org\r\n"));
    SendRequest request;
    request.Recipients = "alice;bob@other.org";
    request.CopyRecipients = "carol";
    request.BlindCopyRecipients = "dave";
    ASSERT_TRUE(Send(request)) << error_.Description;
    EXPECT_EQ(request.Recipients, "alice@example.com;bob@other.org");
    EXPECT_EQ(request.CopyRecipients, "carol@example.com");
    EXPECT_EQ(request.BlindCopyRecipients, "dave@example.com");

    // A trailing ";" leaves a blank entry, which stays blank and addresses nobody.
    SendRequest trailing;
    trailing.MailServer = "AtForm";
    trailing.Recipients = "erin;";
    trailing.OnePerRecipient = true;
    trailing.ExceptionMode = "continue";
    ASSERT_TRUE(Send(trailing)) << error_.Description;
    EXPECT_EQ(trailing.Recipients, "erin@example.org;");
    // The blank entry is skipped without a failure, so continue mode has nothing to record for it.
    EXPECT_EQ(trailing.Exceptions, std::vector<std::string>{""});

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"alice@example.com", "bob@other.org",
                                                                "carol@example.com", "dave@example.com"}));
    EXPECT_EQ(messages[1].Recipients, std::vector<std::string>{"erin@example.org"});
}

TEST_F(MailSmtpTest, SenderComesFromTheSectionWhenNotGivenAndIsRequired) {
    server_ = std::make_unique<SmtpServer>();
    install_.WriteSettings(SmtpSection("Main", server_->Port()) +
                           SmtpSection("NoSender", server_->Port(), "SenderEmail=\r\n"));
    SendRequest fromSection;
    ASSERT_TRUE(Send(fromSection)) << error_.Description;
    ASSERT_EQ(server_->Messages().size(), 1u);
    EXPECT_EQ(server_->Messages()[0].MailFrom, "reports@example.com");

    SendRequest noSender;
    noSender.MailServer = "NoSender";
    EXPECT_FALSE(Send(noSender));
    EXPECT_EQ(error_.Number, 50031);
    EXPECT_EQ(error_.Source, "Pellora.EXE, Mail, SendMail");
    EXPECT_EQ(error_.Description,
              "Error setting properties on the Message object.\r\nFrom address is not provided. You must either "
              "specify this parameter in the Pellora Config file or pass it to sp_sendPLR");
    // Still the one message of the first send; the failed one added nothing.
    EXPECT_EQ(server_->Messages().size(), 1u);
}

TEST_F(MailSmtpTest, MailServerWithoutSectionFailsWithTheSettingsText) {
    StartServer();
    SendRequest request;
    request.MailServer = "Nowhere";
    EXPECT_FALSE(Send(request));
    // Number and source point to the loading of the settings, so the failure comes before any
    // stage of the message. The Main section is present but does not step in for the unknown name.
    EXPECT_EQ(error_.Number, 50010);
    EXPECT_EQ(error_.Source, "Pellora.EXE, INIFile, LoadMailIni");
    EXPECT_EQ(error_.Description,
              "Could not load settings from the INI file.\r\nParameter SendMethod is required. Possible value is 1 "
              "when using a local mail server or 2 when using a remote mail server. Section MAIL:Nowhere. Please "
              "check configuration settings for Pellora.");
}

TEST_F(MailSmtpTest, UnreadableAttachmentOrImageFailsTheAttachmentsStageAndSendsNothing) {
    StartServer();
    const TempFolder files;
    const std::string present = files.Write("present.pdf", "%PDF").string();
    const std::string missing = (files.Path() / "missing.pdf").string();
    const std::string folder = files.Path().string();

    SendRequest attachment;
    // The readable file comes first, so the error has to name the file that failed and not simply
    // the first of the list.
    attachment.Attachments = present + ";" + missing;
    EXPECT_FALSE(Send(attachment));
    EXPECT_EQ(error_.Number, 50034);
    // Only the start is compared, because the reason after the colon comes from the system and its
    // wording varies.
    EXPECT_TRUE(error_.Description.starts_with("Error adding attachments to the Message object.\r\nCurrent file: " +
                                               missing + "\r\nThe file " + missing + " could not be read: "))
        << error_.Description;

    // A folder exists but cannot be read as a file, so a mere check for existence would let it
    // through.
    SendRequest directory;
    directory.Attachments = folder;
    EXPECT_FALSE(Send(directory));
    EXPECT_EQ(error_.Number, 50034);

    SendRequest image;
    image.Attachments = present;
    image.InlineImages = {(files.Path() / "missing.png").string()};
    EXPECT_FALSE(Send(image));
    EXPECT_EQ(error_.Number, 50034);
    EXPECT_TRUE(error_.Description.starts_with("Error adding attachments to the Message object.\r\nCurrent file: " +
                                               present + "\r\nThe file "))
        << error_.Description;
    // One check for all three sends: the readable file in two of them did not lead to a partial
    // message.
    EXPECT_TRUE(server_->Messages().empty());
}

// Image files of a request are named by a GUID without a suffix: the type
// of each inline part comes from its bytes, from its name only when the
// bytes are no picture.
TEST_F(MailSmtpTest, InlineImagesTakeTheirTypeFromTheirBytes) {
    StartServer();
    const TempFolder files;
    struct Case {
        const char* Name;
        std::string Bytes;
        const char* Type;
    };
    // The zero bytes are added as counted strings, since a literal would end at the first of them.
    std::string bitmap = "BM" + std::string(12, '\0') + "\x28" + std::string(3, '\0') + std::string(8, '\x7F');
    const Case cases[] = {
        {"5C1E7A52-0D6B-4F1A-9C3E-6A7B8C9D0E1F", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
        {"6D2F8B63-1E7C-4A2B-8D4F-7B8C9D0E1F2A", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
        {"7E3A9C74-2F8D-4B3C-9E5A-8C9D0E1F2A3B", std::string("GIF89a\x01\0\x01\0", 10), "image/gif"},
        {"8F4BAD85-3A9E-4C4D-8F6B-9D0E1F2A3B4C", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"9A5CBE96-4BAF-4D5E-9A7C-0E1F2A3B4C5D", bitmap, "image/bmp"},
        {"AB6DCFA7-5CB0-4E6F-8B8D-1F2A3B4C5D6E", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"named.png", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},  // the bytes win over the name
        {"BC7ED0B8-6DC1-4F7A-9C9E-2A3B4C5D6E7F", std::string("\0\x01\x02", 3), "application/octet-stream"},
        {"drawing.gif", "no picture at all", "image/gif"},  // no picture: the name decides
    };
    SendRequest request;
    request.MessageFormat = "html";
    request.Message = "<p>Pictures</p>";
    // Added in table order, so the position of an inline part leads back to its case.
    for (const Case& c : cases) request.InlineImages.push_back(files.Write(c.Name, c.Bytes).string());
    ASSERT_TRUE(Send(request)) << error_.Description;

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u);
    // With inline images and no attachments there is no multipart/mixed around the message, and
    // the related part is the root.
    const MimeNode& related = messages[0].Message;
    ASSERT_EQ(related.ContentType, "multipart/related");
    // Part 0 holds the message text, so image i sits at i + 1: nine cases make ten parts.
    ASSERT_EQ(related.Parts.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const MimeNode& image = related.Parts[i + 1];
        EXPECT_EQ(image.ContentType, cases[i].Type) << cases[i].Name;
        // The id is the whole file name, with the suffix where there is one, even if the type
        // found in the bytes differs from it.
        EXPECT_EQ(image.ContentId, std::string("<") + cases[i].Name + ">");
        EXPECT_EQ(image.Body, cases[i].Bytes) << cases[i].Name;
    }
}

TEST_F(MailSmtpTest, DebugModeAppendsVersionAndPathToTextAndHtmlBodies) {
    server_ = std::make_unique<SmtpServer>();
    // The second argument turns debug mode on for the installation.
    install_.WriteSettings(SmtpSection("Main", server_->Port()), "True");
    // The test keeps a Mail of its own instead of using the fixture's Send, since the expected
    // text needs its version and path. Both sends go through this one object.
    Mail mail = install_.MakeMail();
    EXPECT_EQ(mail.GetPath(), install_.Folder().Path().string());
    EXPECT_EQ(mail.GetVersion(), PELLORA_VERSION);
    const std::string debugText = "Debug Mode On: Version " + mail.GetVersion() + ". Path: " + mail.GetPath();

    SendRequest text;
    text.Message = "Body";
    ASSERT_TRUE(text.SendWith(mail)) << mail.ErrorDescription();
    SendRequest html;
    html.MessageFormat = "html";
    html.Message = "<p>Body</p>";
    ASSERT_TRUE(html.SendWith(mail)) << mail.ErrorDescription();

    const std::vector<ReceivedMessage> messages = server_->Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(TextOf(messages[0].Message), "Body\n\n" + debugText + "\n");
    const MimeNode& alternative = messages[1].Message;
    // In HTML the line is appended as markup of its own after the body.
    EXPECT_EQ(TextOf(alternative.Parts[1]), "<p>Body</p><br><p>" + debugText + "</p>");
    // The text alternative carries the line too, once and without tags, parted from the body by a
    // blank line.
    EXPECT_EQ(TextOf(alternative.Parts[0]), "Body\n\n" + debugText);
}

TEST_F(MailSmtpTest, LineBreaksCanNeverStartAHeaderOrAnSmtpCommand) {
    StartServer();
    const TempFolder files;
    // Needs a file system that allows a line feed in a name, as those of Linux do.
    const std::string oddFile = files.Write("odd\nname.txt", "text").string();
    struct Case {
        std::string name;
        // Changes one field of an otherwise default request, so the failure can only come from
        // that field.
        std::function<void(SendRequest&)> change;
        std::int32_t number;
        std::string descriptionStart;
    };
    // The cases use CR LF, a lone LF and a lone CR, since any of them could be read as the end of
    // a line. The numbers differ by stage: 50033 for the subject, 50032 for From, Cc and Reply-To,
    // 50039 for To and 50034 for a file name.
    const std::vector<Case> cases = {
        {"subject", [](SendRequest& r) { r.Subject = "Hi\r\nBcc: evil@example.com"; }, 50033,
         "Error setting properties on the Message object.\r\nThe subject contains a line break"},
        {"sender", [](SendRequest& r) { r.FromAddress = "a@example.com\r\nBcc: evil@example.com"; }, 50032,
         "Error setting properties on the Message object.\r\nThe From address"},
        {"copy", [](SendRequest& r) { r.CopyRecipients = "cc@example.com\nBcc: evil@example.com"; }, 50032,
         "Unknown Error \r\nError: The Cc address"},
        {"reply", [](SendRequest& r) { r.ReplyTo = "r@example.com\rX: evil@example.com"; }, 50032,
         "Unknown Error \r\nError: The Reply-To address"},
        {"recipient", [](SendRequest& r) { r.Recipients = "to@example.com>\r\nRCPT TO:<evil@example.com"; }, 50039,
         "Error sending email.\r\nError emailing to to@example.com>\r\nRCPT TO:<evil@example.com. The To address"},
        {"attachment", [&](SendRequest& r) { r.Attachments = oddFile; }, 50034,
         "Error adding attachments to the Message object.\r\nCurrent file: " + oddFile + "\r\nThe file name"},
    };
    for (const Case& c : cases) {
        SendRequest request;
        c.change(request);
        EXPECT_FALSE(Send(request)) << c.name;
        EXPECT_EQ(error_.Number, c.number) << c.name;
        EXPECT_TRUE(error_.Description.starts_with(c.descriptionStart)) << c.name << ": " << error_.Description;
    }
    // Checked once after all cases: not even a message cut off at the line break may have gone
    // out.
    EXPECT_TRUE(server_->Messages().empty());
}

TEST_F(MailSmtpTest, AddressesThatAreNotAddressesAreRefusedClearly) {
    StartServer();
    SendRequest request;
    request.Recipients = "just a name";
    EXPECT_FALSE(Send(request));
    // The text appears twice, first as the recipient list being sent and then, in quotes, as the
    // address that was refused.
    EXPECT_EQ(error_.Description,
              "Error sending email.\r\nError emailing to just a name. The To address \"just a name\" is not a valid "
              "e-mail address.");
    EXPECT_TRUE(server_->Messages().empty());
}

TEST_F(MailSmtpTest, LogsInOverStartTlsWithPlainAndWithLogin) {
    for (const std::string mechanism : {"PLAIN", "LOGIN"}) {
        // Each round gets a new server that offers a single mechanism, so messages and login
        // attempts count from zero. The password has an umlaut, signs and a space, which must
        // survive both the scrambling in the settings and the encoding of the login.
        StartServer(LoginServer("pä$$ word", SmtpTls::StartTls, mechanism),
                    LoginLines("1", "reports", "pä$$ word") + CaFileLine());
        SendRequest request;
        ASSERT_TRUE(Send(request)) << mechanism << ": " << error_.Description;
        const std::vector<ReceivedMessage> messages = server_->Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].Tls);
        EXPECT_EQ(messages[0].Login, "reports");
        const std::vector<LoginAttempt> attempts = server_->LoginAttempts();
        // Exactly one attempt: the offered mechanism is picked at once, not found by trying
        // others.
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_EQ(attempts[0].Mechanism, mechanism);
        EXPECT_TRUE(attempts[0].Tls);
    }
}

TEST_F(MailSmtpTest, RefusedLoginNamesUserAndServerButNeverThePassword) {
    StartServer(LoginServer("right", SmtpTls::StartTls),
                LoginLines("1", "reports", "wrong-secret") + CaFileLine());
    SendRequest request;
    EXPECT_FALSE(Send(request));
    EXPECT_EQ(error_.Number, 50039);
    // The text stops at the reply code 535; what follows is the server's own wording.
    EXPECT_TRUE(error_.Description.starts_with("Error sending email.\r\nError emailing to to@example.com. The SMTP "
                                               "server " + ServerName() + " refused the login of user reports: 535"))
        << error_.Description;
    EXPECT_EQ(error_.Description.find("wrong-secret"), std::string::npos);
    EXPECT_TRUE(server_->Messages().empty());
}

TEST_F(MailSmtpTest, ImplicitTlsAndAutomaticStartTlsEncryptTheSubmission) {
    // SmtpSecurity=tls encrypts from the first byte, so the server has to expect TLS at once and
    // not after a STARTTLS command.
    StartServer(TlsServer(SmtpTls::Implicit), "SmtpSecurity=tls\r\n" + CaFileLine());
    SendRequest implicit;
    ASSERT_TRUE(Send(implicit)) << error_.Description;
    ASSERT_EQ(server_->Messages().size(), 1u);
    EXPECT_TRUE(server_->Messages()[0].Tls);

    StartServer(TlsServer(SmtpTls::StartTls), CaFileLine());  // SmtpSecurity absent: auto
    SendRequest automatic;
    ASSERT_TRUE(Send(automatic)) << error_.Description;
    // The count is 1 again because the second StartServer replaced the server that held the first
    // message.
    ASSERT_EQ(server_->Messages().size(), 1u);
    EXPECT_TRUE(server_->Messages()[0].Tls);
}

TEST_F(MailSmtpTest, CertificateOutsideTheTrustedStoreIsATlsFailure) {
    for (const std::string security : {"auto", "starttls"}) {
        // Leaves CaFileLine out, so the certificate is unknown. In auto mode this has to fail too,
        // and not fall back to sending in clear.
        StartServer(TlsServer(SmtpTls::StartTls), "SmtpSecurity=" + security + "\r\n");
        SendRequest request;
        EXPECT_FALSE(Send(request)) << security;
        EXPECT_TRUE(error_.Description.starts_with("Error sending email.\r\nError emailing to to@example.com. The TLS "
                                                   "connection to the SMTP server " + ServerName() + " failed: "))
            << error_.Description;
        EXPECT_TRUE(server_->Messages().empty());
    }
}

TEST_F(MailSmtpTest, LoginIsNeverSentUnencryptedUnlessSecurityIsNone) {
    server_ = std::make_unique<SmtpServer>(LoginServer("secret", SmtpTls::None));
    const std::string login = LoginLines("1", "reports", "secret");
    // Three sections for one server without TLS, alike but for SmtpSecurity. Main has no such line
    // and so works as auto.
    install_.WriteSettings(SmtpSection("Main", server_->Port(), login) +
                           SmtpSection("Required", server_->Port(), "SmtpSecurity=starttls\r\n" + login) +
                           SmtpSection("Clear", server_->Port(), "SmtpSecurity=none\r\n" + login));
    SendRequest automatic;
    EXPECT_FALSE(Send(automatic));
    EXPECT_EQ(error_.Description,
              "Error sending email.\r\nError emailing to to@example.com. The SMTP server " + ServerName() +
                  " does not offer STARTTLS, and Pellora sends a login only over an encrypted connection. Set "
                  "SmtpSecurity=none in the mail server section to allow an unencrypted login.");
    SendRequest required;
    required.MailServer = "Required";
    EXPECT_FALSE(Send(required));
    EXPECT_TRUE(error_.Description.ends_with(" does not offer STARTTLS, which SmtpSecurity=starttls requires."))
        << error_.Description;
    // Has to stand before the send through Clear, which does log in.
    EXPECT_TRUE(server_->LoginAttempts().empty());

    SendRequest clear;
    clear.MailServer = "Clear";
    ASSERT_TRUE(Send(clear)) << error_.Description;
    ASSERT_EQ(server_->Messages().size(), 1u);
    EXPECT_EQ(server_->Messages()[0].Login, "reports");
    // Shows that SmtpSecurity=none is what lets the login through without encryption.
    EXPECT_FALSE(server_->Messages()[0].Tls);
}

TEST_F(MailSmtpTest, NtlmLoginIsNotReplacedByAPlainOne) {
    StartServer(LoginServer("secret", SmtpTls::StartTls),
                LoginLines("2", "CORP\\reports", "secret") + CaFileLine());
    SendRequest request;
    EXPECT_FALSE(Send(request));
    EXPECT_TRUE(error_.Description.find("The SMTP server " + ServerName() +
                                        " offers no login mechanism that Pellora is set to use (NTLM)") !=
                std::string::npos)
        << error_.Description;
    EXPECT_TRUE(server_->LoginAttempts().empty());
}

TEST_F(MailSmtpTest, RefusedConnectionAndSilentServerSayWhichAndNameTheServer) {
    const RefusingPort refusing;
    const SilentPort silent;
    install_.WriteSettings(SmtpSection("Refusing", refusing.Port()) +
                           SmtpSection("Silent", silent.Port(), "ConnectionTimeout=1\r\n"));
    SendRequest toRefusing;
    toRefusing.MailServer = "Refusing";
    EXPECT_FALSE(Send(toRefusing));
    EXPECT_TRUE(error_.Description.starts_with("Error sending email.\r\nError emailing to to@example.com. The SMTP "
                                               "server 127.0.0.1:" + std::to_string(refusing.Port()) +
                                               " refused the connection or could not be reached: "))
        << error_.Description;

    SendRequest toSilent;
    toSilent.MailServer = "Silent";
    EXPECT_FALSE(Send(toSilent));
    EXPECT_TRUE(error_.Description.starts_with("Error sending email.\r\nError emailing to to@example.com. The SMTP "
                                               "server 127.0.0.1:" + std::to_string(silent.Port()) +
                                               " did not answer within the time-out of 1 seconds: "))
        << error_.Description;
}

TEST_F(MailSmtpTest, BadSecuritySettingsFailTheConfigurationStage) {
    // Nothing accepts connections on this port, so a try to connect would end in 50039. The 50035
    // below shows that the settings are checked first.
    const RefusingPort port;
    install_.WriteSettings(SmtpSection("Main", port.Port(), "SmtpSecurity=ssl\r\n") +
                           SmtpSection("NoCa", port.Port(), "SmtpCAFile=missing-ca.pem\r\n"));
    SendRequest request;
    EXPECT_FALSE(Send(request));
    EXPECT_EQ(error_.Number, 50035);
    EXPECT_EQ(error_.Description,
              "Error configuring parameters of the CDO.Configuration object.\r\nParameter SmtpSecurity is ssl. "
              "Possible values are auto, starttls, tls and none. Section MAIL:Main. Please check configuration "
              "settings for Pellora.");
    // Only the section changes; the request can be used again after a failed send.
    request.MailServer = "NoCa";
    EXPECT_FALSE(Send(request));
    EXPECT_EQ(error_.Number, 50035);
    // A relative file name is looked up in the installation folder, and the error gives the full
    // path it led to.
    EXPECT_NE(error_.Description.find("Parameter SmtpCAFile names " +
                                      (install_.Folder().Path() / "missing-ca.pem").string() + ", which is not a file."),
              std::string::npos)
        << error_.Description;
}

}  // namespace
}  // namespace pellora::test
