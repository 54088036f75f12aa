// Mail merge end to end: one message per row of a result of the request's own
// batch, over a SQLite file, to a loopback SMTP server or a pickup folder.
#include "RequestTestSupport.h"

#include "common/TextTools.h"
#include "server/request/RequestErrors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pellora::test {
namespace {

// Sends whole merge requests through an installation of the fixture's own and checks what arrives,
// row by row. SetUp fills a table of three people, Merge builds a request over a query on it, and
// a test then reads the mail back from the pickup folder or from a loopback SMTP server. Mail goes
// to the pickup folder until a test writes settings that name the SMTP server, so that has to
// happen before the request is sent. Failures are read from the error thrown, or from the result
// rows when ExceptionMode is continue.
class MergeTest : public ::testing::Test {
protected:
    // The tests count on these ids, names and addresses. Several change rows before sending, which
    // stays within one test because gtest builds a new fixture for each.
    void SetUp() override {
        install.RunSql("create table people(id int, email text, name text, reply text);"
                       "insert into people values (1, 'ann@example.com', 'Ann', 'boss-a@example.com'),"
                       "(2, 'bob@example.com', 'Bob', 'boss-b@example.com'),"
                       "(3, 'cy@example.com', 'Cy', 'boss-c@example.com');");
    }

    // A merge of `query`'s first result, addressed to {Email}.
    static SendMailArguments Merge(const std::string& query, const std::string& message = "Dear {Name}") {
        SendMailArguments a = Request(message);
        a.Query = query;
        // Results are counted from 1, so this takes the first select of the batch; a test whose
        // merge rows come from a later select sets another number afterwards.
        a.MergeFromQuery = 1;
        a.Recipients = "{Email}";
        return a;
    }

    RequestInstallation install;
};

TEST_F(MergeTest, EachRowGetsItsOwnMessageOverOneConnection) {
    SmtpServer server;
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    // The batch gives two results: the first is ordinary content for the body, the second supplies
    // the rows to merge. Placeholders and columns differ in case, so {NAME} has to find name and
    // {EMAIL} has to find Email.
    SendMailArguments a = Merge("select 'x' as First; select email as Email, name, reply from people order by id",
                                "Dear {NAME},\r\nyour figures.\r\n{Query2}");
    a.MergeFromQuery = 2;
    a.Recipients = "{EMAIL}";
    a.Subject = "Figures for {name}";
    a.ReplyTo = "{Reply}";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});

    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(EnvelopeTo(received), (std::vector<std::string>{"ann@example.com", "bob@example.com", "cy@example.com"}));
    // Indexed like the messages: the query orders by id, so message 0 is Ann's, 1 is Bob's and 2
    // is Cy's.
    const char* names[] = {"Ann", "Bob", "Cy"};
    const char* replies[] = {"boss-a@example.com", "boss-b@example.com", "boss-c@example.com"};
    for (std::size_t i = 0; i < received.size(); ++i) {
        const MimeNode& message = received[i].Message;
        EXPECT_EQ(message.Header("Subject").value_or(""), std::string("Figures for ") + names[i]);
        EXPECT_EQ(message.Header("Reply-To").value_or(""), replies[i]);
        const std::string body = BodyText(*BodyPart(message));
        // Searching backwards from position 0 can match nowhere but at the start, so 0 means the
        // body opens with the greeting. The CRLF of the request reads as a plain line feed here.
        EXPECT_EQ(body.rfind(std::string("Dear ") + names[i] + ",\nyour figures.\n", 0), 0u) << body;
        // The other result is placed; the merge result never is, even with its placeholder.
        EXPECT_NE(body.find("x"), std::string::npos) << body;
        EXPECT_NE(body.find("{Query2}"), std::string::npos) << body;
        // An address in the body would mean that the merge rows had been rendered there as a grid.
        EXPECT_EQ(body.find("ann@example.com"), std::string::npos) << body;
    }
    // Three messages but one connection: the session is kept open from row to row.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(MergeTest, PlaceholdersFollowTheDefinitionAndTheValues) {
    const std::filesystem::path definitions = install.Home() / "MergeFromQueryDefinitions";
    // The stream is a temporary, closed at the end of the statement, so the definition is on disk
    // before a request reads it. A request names it without the .xml.
    std::ofstream(definitions / "brackets.xml")
        << "<mergefromquery><merge startdelimiter=\"[[\" enddelimiter=\"]]\"/></mergefromquery>";
    // A definition without a merge element leaves no delimiters, so the bare column name is itself
    // the placeholder.
    std::ofstream(definitions / "bare.xml") << "<mergefromquery/>";
    install.RunSql("create table codes(id int, code varbinary(2)); insert into codes values (1, x'0AFF');");
    struct Case {
        std::string Name;
        std::string Query;
        std::string Definition;
        std::string Recipients;
        std::string Message;
        std::vector<std::string> Bodies;
    };
    // An empty Definition means the default braces. With no rows the request goes out once as a
    // plain mail, its placeholders untouched. With brackets defined, {Name} is ordinary text. A
    // NULL becomes empty text. A binary value is written as 0x and hex digits, and the score for
    // id 1 is 2.5 * 1 = 2.5.
    const Case cases[] = {
        {"no rows", "select email as Email, name as Name from people where id > 9", "", "to@example.com",
         "Dear {Name}", {"Dear {Name}"}},
        {"brackets", "select email as Email, name as Name from people where id = 1", "brackets", "[[email]]",
         "[[name]] and {Name}", {"Ann and {Name}"}},
        {"no merge element", "select email as Email, name as Who from people where id = 2", "bare", "Email",
         "Dear Who, mail to Email", {"Dear Bob, mail to bob@example.com"}},
        {"null", "select email as Email, null as Name from people where id = 3", "", "{Email}", "Dear [{Name}]",
         {"Dear []"}},
        {"varbinary and numbers",
         "select email as Email, code as Code, 2.5 * people.id as Score from people join codes using (id)", "",
         "{Email}", "{Code} {score}", {"0x0AFF 2.5"}},
    };
    for (const Case& c : cases) {
        SendMailArguments a = Merge(c.Query, c.Message);
        a.MergeFromQueryDefinition = c.Definition;
        a.Recipients = c.Recipients;
        EXPECT_EQ(install.Send(a), ResultList{"Mail sent"}) << c.Name;
        std::vector<std::string> bodies;
        // Taking the messages also empties the pickup folder, so a case does not see the mail of
        // the one before. The line ends closing the body are trimmed to compare the text alone.
        for (const MimeNode& message : install.TakePickedUp())
            bodies.push_back(std::string(pellora::TrimEnd(BodyText(*BodyPart(message)), "\n")));
        EXPECT_EQ(bodies, c.Bodies) << c.Name;
    }
}

TEST_F(MergeTest, AnImageValueTravelsWithItsOwnMessageOnly) {
    // A 1x1 PNG for Ann, nothing for Bob, bytes that are no picture for Cy.
    install.RunSql("create table pictures(id int, picture blob);"
                   "insert into pictures values (1, x'89504E470D0A1A0A0000000D4948445200000001000000010806000000"
                   "1F15C4890000000D4944415478DA63F8FFFF3F0005FE02FEA7D6A4E80000000049454E44AE426082'), (2, null),"
                   "(3, x'0AFF');");
    SendMailArguments a = Merge("select email as Email, picture as Picture from people join pictures using (id) "
                                "order by id",
                                "<img src=\"{Picture}\">");
    a.MessageFormat = "html";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    std::vector<MimeNode> messages = install.PickedUp();
    ASSERT_EQ(messages.size(), 3u);
    // The order in which pickup files are listed need not be the order of sending. Sorting by To
    // puts Ann at 0, Bob at 1 and Cy at 2, as the checks below expect.
    std::sort(messages.begin(), messages.end(), [](const MimeNode& left, const MimeNode& right) {
        return left.Header("To").value_or("") < right.Header("To").value_or("");
    });
    // Finds the first part with a Content-ID, which is what a cid: link in the HTML points to;
    // null when the message carries no such part.
    const auto inlinePart = [](const MimeNode& message) -> const MimeNode* {
        for (const MimeNode* leaf : message.Leaves())
            if (!leaf->ContentId.empty()) return leaf;
        return nullptr;
    };
    const MimeNode* image = inlinePart(messages[0]);
    ASSERT_NE(image, nullptr) << messages[0].Structure();
    const std::string html = BodyText(*BodyPart(messages[0]));
    // The header wraps the id in angle brackets, while a cid: link uses it without them.
    const std::string contentId(pellora::Trim(image->ContentId, "<>"));
    EXPECT_NE(html.find("<img src=\"cid:" + contentId + "\">"), std::string::npos) << html;
    // A PNG starts with one byte that is not text, so its three letters stand at offsets 1 to 3.
    EXPECT_EQ(image->Body.substr(1, 3), "PNG");
    // A NULL picture gives an empty src and no image part.
    EXPECT_EQ(inlinePart(messages[1]), nullptr) << messages[1].Structure();
    EXPECT_NE(BodyText(*BodyPart(messages[1])).find("<img src=\"\">"), std::string::npos);
    // Bytes not recognised as a picture are placed as hex text, like any other binary value.
    EXPECT_EQ(inlinePart(messages[2]), nullptr) << messages[2].Structure();
    EXPECT_NE(BodyText(*BodyPart(messages[2])).find("<img src=\"0x0AFF\">"), std::string::npos);
    EXPECT_TRUE(install.TempLeftovers().empty());
    // The image files made for the merge are removed with the request, but the folder stays:
    // is_empty throws if it does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(install.Home() / "Temp" / "Images"));
}

TEST_F(MergeTest, AServerThatHangsUpIsReconnected) {
    SmtpServerOptions options;
    // The server drops the connection after a message, so the next row finds its session gone.
    options.CloseAfterMessage = true;
    SmtpServer server(options);
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    EXPECT_EQ(install.Send(Merge("select email as Email, name as Name from people order by id")),
              ResultList{"Mail sent"});
    // Reconnecting neither loses a row nor sends one twice.
    EXPECT_EQ(EnvelopeTo(server.Messages()),
              (std::vector<std::string>{"ann@example.com", "bob@example.com", "cy@example.com"}));
    // One connection for each of the three messages, where a server that stays on needs just one.
    EXPECT_EQ(server.Connections(), 3);
}

TEST_F(MergeTest, AThousandRowsTravelOverOneConnection) {
    SmtpServerOptions options;
    // Message content is not needed here, so the test goes by the count the server accepted.
    options.Discard = true;
    SmtpServer server(options);
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    const std::string rows = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
                             "select 'reader' || i || '@example.com' as Email, i as Name from n";
    EXPECT_EQ(install.Send(Merge(rows)), ResultList{"Mail sent"});
    EXPECT_EQ(server.Accepted(), 1000);
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(MergeTest, RequestsThatCannotMergeFailAtTheirStep) {
    struct Case {
        std::string Name;
        SendMailArguments Arguments;
        std::int32_t Number;
        std::string Step;
        std::string Says;
    };
    SendMailArguments beyond = Merge("select email as Email from people");
    beyond.MergeFromQuery = 2;
    // An empty batch gives 0 results, so even index 1 lies beyond them.
    SendMailArguments noQuery = Merge("");
    SendMailArguments badDefinition = Merge("select email as Email from people");
    badDefinition.MergeFromQueryDefinition = "missing";
    const Case cases[] = {
        {"index beyond the results", beyond, kErrorNoMergeResult, "Is Merge", "MergeFromQuery is 2, but the query gave 1 result."},
        {"no query", noQuery, kErrorNoMergeResult, "Is Merge", "gave 0 results"},
        {"missing definition", badDefinition, 0, "Init MergeFromQuery", "missing"},
    };
    for (const Case& c : cases) {
        const PelloraError failure = FailureOf([&] { install.Send(c.Arguments); });
        // A Number of 0 in the table means the number is not compared; step and text still are.
        if (c.Number != 0) {
            EXPECT_EQ(failure.Number(), c.Number) << c.Name;
        }
        // The source ends with the step that failed, as in ", t:Is Merge".
        EXPECT_TRUE(failure.Source().ends_with(", t:" + c.Step)) << c.Name << ": " << failure.Source();
        EXPECT_NE(failure.Description().find(c.Says), std::string::npos) << c.Name << ": " << failure.Description();
    }
    // These requests fail before their first row is sent, so no mail is left behind.
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(MergeTest, ABadRowStopsTheLoopOrBecomesAnExceptionRow) {
    // Row 3 loses its address and a good row 4 follows it, which shows whether the loop goes on
    // past the failure.
    install.RunSql("insert into people values (4, 'dee@example.com', 'Dee', null);"
                   "update people set email = null where id = 3;");
    SmtpServer server;
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    const std::string query = "select email as Email, name as Name from people order by id";

    const PelloraError stop = FailureOf([&] { install.Send(Merge(query)); });
    EXPECT_EQ(stop.Number(), kErrorMergeRowWithoutRecipient);
    EXPECT_NE(stop.Description().find("Merge row 3 was not sent"), std::string::npos) << stop.Description();
    EXPECT_NE(stop.Description().find("Merge rows 1 to 2 before it were sent."), std::string::npos)
        << stop.Description();
    // Stopping does not take back what was sent: rows 1 and 2 are delivered, and row 4 is not
    // tried.
    EXPECT_EQ(EnvelopeTo(server.Messages()), (std::vector<std::string>{"ann@example.com", "bob@example.com"}));

    SendMailArguments carryOn = Merge(query);
    carryOn.ExceptionMode = "continue";
    const ResultList rows = install.Send(carryOn);
    // One result row for the failed merge row, then the closing one.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("Error emailing to merge row 3. ", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1], "Mail sent with errors");
    // The server still holds the two messages of the first run, so 2 + 3 = 5 addresses are
    // expected.
    EXPECT_EQ(EnvelopeTo(server.Messages()),
              (std::vector<std::string>{"ann@example.com", "bob@example.com", "ann@example.com", "bob@example.com",
                                        "dee@example.com"}));
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(MergeTest, AMergedValueCannotAddAHeader) {
    // Row 2 carries a CR LF in the name, which reaches the Subject; row 3 carries a lone line feed
    // in the address.
    install.RunSql("update people set name = 'Bob' || char(13, 10) || 'Bcc: victim@example.com' where id = 2;"
                   "update people set email = 'x@example.com' || char(10) || 'Bcc: victim@example.com' "
                   "where id = 3;");
    SendMailArguments a = Merge("select email as Email, name as Name from people order by id");
    a.Subject = "For {Name}";
    a.ExceptionMode = "continue";
    const ResultList rows = install.Send(a);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("Error emailing to merge row 2. ", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("line break"), std::string::npos) << rows[0];
    // The address is named; its line break does not split the row.
    EXPECT_EQ(rows[1].rfind("Error emailing to x@example.com Bcc: victim@example.com. ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find("line break"), std::string::npos) << rows[1];
    for (const std::string& row : rows) EXPECT_EQ(row.find_first_of("\r\n"), std::string::npos) << row;
    const std::vector<MimeNode> messages = install.PickedUp();
    // Rows 2 and 3 are refused, so Ann's message is the only one written.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Header("Subject").value_or(""), "For Ann");
}

// A value fills an address; it never adds one, however it is separated.
TEST_F(MergeTest, AMergedValueCannotAddARecipient) {
    // Row 1 tries a semicolon and row 2 a comma as separator. Row 3 has a comma too, but in the
    // name, which the request puts in quotes.
    install.RunSql("update people set email = 'ann@example.com;mallory@example.com' where id = 1;"
                   "update people set email = 'bob@example.com, mallory@example.com' where id = 2;"
                   "update people set name = 'Cy, the Boss' where id = 3;");
    SmtpServer server;
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    SendMailArguments a = Merge("select email as Email, name as Name from people order by id");
    a.Recipients = "\"{Name}\" <{Email}>";
    a.CopyRecipients = "{Email}";

    const PelloraError stop = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(stop.Number(), 50032);
    EXPECT_NE(stop.Description().find("Merge row 1 was not sent"), std::string::npos) << stop.Description();
    EXPECT_NE(stop.Description().find("would add addresses to the To field"), std::string::npos)
        << stop.Description();
    // The first row already fails, so the server is still empty and the count after the second run
    // is that run's alone.
    EXPECT_TRUE(server.Messages().empty());

    a.ExceptionMode = "continue";
    const ResultList rows = install.Send(a);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("Error emailing to merge row 1. ", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind("Error emailing to merge row 2. ", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2], "Mail sent with errors");
    // A quoted display name may hold a comma.
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    // Cy is named in both To and the copy field, yet appears once among the recipients.
    EXPECT_EQ(received[0].Recipients, std::vector<std::string>{"cy@example.com"});
    EXPECT_EQ(received[0].Message.Header("To").value_or(""), "\"Cy, the Boss\" <cy@example.com>");
}

TEST_F(MergeTest, ValuesInAnHtmlBodyAreEncodedLikeGridValues) {
    install.RunSql("update people set name = 'Smith & <b>Sons</b>' where id = 1;");
    SendMailArguments a = Merge("select email as Email, name as Name from people where id = 1",
                                "<p>Dear {Name}</p>");
    a.MessageFormat = "html";
    a.Subject = "For {Name}";
    struct Case {
        std::string Setting;
        std::string Body;
    };
    // Encoding is on when the setting is absent, and EncodeHTML=0 puts the value in as it is. The
    // closing tag in the expected text belongs to the message itself and is not encoded in any
    // case.
    const Case cases[] = {{"", "Dear Smith &amp; &lt;b&gt;Sons&lt;/b&gt;</p>"},
                          {"EncodeHTML=1\r\n", "Dear Smith &amp; &lt;b&gt;Sons&lt;/b&gt;</p>"},
                          {"EncodeHTML=0\r\n", "Dear Smith & <b>Sons</b></p>"}};
    for (const Case& c : cases) {
        install.WriteSettings(SqlSection(c.Setting) + PickupSection());
        EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
        const std::vector<MimeNode> messages = install.TakePickedUp();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(BodyText(*BodyPart(messages[0])).find(c.Body), std::string::npos) << c.Setting;
        // The Subject is plain text, so the value stands there unencoded whatever the setting.
        EXPECT_EQ(messages[0].Header("Subject").value_or(""), "For Smith & <b>Sons</b>") << c.Setting;
    }
}

TEST_F(MergeTest, PlaceholdersMatchColumnsByUnicodeCaseFolding) {
    // Case folding turns ß into ss, so Straße and STRASSE both become strasse; lowering the
    // letters one by one would not make them equal. É and é meet in the same way for the address.
    SendMailArguments a = Merge("select email as \"Émail\", name as \"Straße\" from people where id = 2",
                                "Hello {STRASSE}");
    a.Recipients = "{émail}";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> messages = install.PickedUp();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Header("To").value_or(""), "bob@example.com");
    EXPECT_NE(BodyText(*BodyPart(messages[0])).find("Hello Bob"), std::string::npos);
}

}  // namespace
}  // namespace pellora::test
