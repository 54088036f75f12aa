// The request pipeline over a SQLite file and a pickup folder: call modes,
// the empty-result rule, where results land in the body and the attachment,
// the argument defaults, zipped attachments, the failure handler with its step
// markers, and the capabilities that are not part of this build yet.
#include "RequestTestSupport.h"

#include "server/format/FileNames.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pellora::test {
namespace {

// The fixture gives a test its own installation with two small tables, sends requests through it
// and judges them by two outcomes: the rows that Send returns and the mails left in the pickup
// folder. PickedUp leaves the mails where they are, so counts add up within a test, while
// TakePickedUp empties the folder for the next send. Failing requests are caught as a
// PelloraError, whose number, description and source are compared. TempLeftovers then shows
// whether a request cleaned up its working files.
class PipelineTest : public ::testing::Test {
protected:
    // The quantities are chosen for the filters used below: qty > 10 leaves banana alone, and qty
    // > 100 leaves no row, which makes an empty result without an error.
    void SetUp() override {
        install.RunSql("create table fruit(name text, qty int);"
                       "insert into fruit values('apple', 3), ('banana', 12);"
                       "create table veg(name text); insert into veg values('carrot');");
    }

    // The request's body as output mode returns it (CallMode empty).
    std::string Output(SendMailArguments a) {
        // The arguments come by value, so forcing the mode here leaves the caller's copy unchanged
        // and a test can go on using it with another format or width.
        a.CallMode = "";
        const ResultList rows = install.Send(a);
        // A non-fatal check, because ASSERT macros return without a value and cannot stand in a
        // function that returns a string. No row at all becomes an empty string, so callers cannot
        // tell it from an empty body.
        EXPECT_LE(rows.size(), 1u);
        return rows.empty() ? std::string() : rows[0];
    }

    RequestInstallation install;
};

TEST_F(PipelineTest, OutputModesReturnTheBodyInsteadOfMailingIt) {
    struct Case {
        std::string CallMode;
        std::string Message;
        ResultList Rows;
    };
    // With an empty mode the body comes back whole in one row. In resultset mode, matched without
    // regard to case, it is split at line ends: "a", CR LF, CR LF, "b" gives three rows, the blank
    // line between them becoming a single space. An empty body gives no rows there, and print
    // returns none either.
    const Case cases[] = {
        {"", "Body text", {"Body text"}},
        {"", "a\r\n\r\nb", {"a\r\n\r\nb"}},
        {"ReSultSet", "a\r\n\r\nb", {"a", " ", "b"}},
        {"resultset", "", {}},
        {"print", "", {}},
    };
    for (const Case& c : cases) {
        SendMailArguments a = Request(c.Message);
        a.CallMode = c.CallMode;
        EXPECT_EQ(install.Send(a), c.Rows) << "CallMode \"" << c.CallMode << "\"";
    }
    // One check after the loop covers the five sends, since a mail from an earlier case would
    // still be in the folder.
    EXPECT_TRUE(install.PickedUp().empty());
}

TEST_F(PipelineTest, EmptyResultRuleDecidesWhetherAnythingIsMailed) {
    struct Case {
        std::string EmailWhenEmpty;
        // An empty string writes the setting's name with no value after the equals sign.
        std::string Setting;  // EmailWhenQueryEmpty
        std::string Query;
        bool Mailed;
    };
    // FALSE and TRUE in the request win over the setting, as the rows with the opposite value
    // show: FALSE with 1 mails nothing, TRUE with 0 mails. DEFAULT hands the choice to the
    // setting, and a setting without a value means mail. A request with no query counts as empty,
    // just like a query without rows, whereas an update that touches a row does not.
    const Case cases[] = {
        {"FALSE", "", "", false},
        {"false", "1", "select name from fruit where qty > 100", false},
        {"DEFAULT", "", "", true},
        {"default", "0", "", false},
        {"DEFAULT", "0", "select name from fruit where qty > 100", false},
        {"TRUE", "0", "", true},
        {"FALSE", "", "update fruit set qty = qty where name = 'apple'", true},  // one row affected
    };
    for (const Case& c : cases) {
        install.WriteSettings(SqlSection("EmailWhenQueryEmpty=" + c.Setting + "\r\n") + PickupSection());
        SendMailArguments a = Request();
        a.EmailWhenEmpty = c.EmailWhenEmpty;
        a.Query = c.Query;
        // Mails of earlier cases stay in the folder, so the case is judged by the growth: one more
        // when mailed, none otherwise.
        const std::size_t before = install.PickedUp().size();
        const ResultList rows = install.Send(a);
        EXPECT_EQ(rows, ResultList{c.Mailed ? "Mail sent" : "No results to send"})
            << c.EmailWhenEmpty << " / " << c.Setting << " / " << c.Query;
        EXPECT_EQ(install.PickedUp().size(), before + (c.Mailed ? 1 : 0));
    }
}

TEST_F(PipelineTest, PlaceholdersAreReplacedWithoutRegardToCaseAndUnknownOnesStay) {
    SendMailArguments a = Request("Top: {query1} / {QUERY1} / missing: {Query9}");
    a.Query = "select name from fruit where qty > 10";
    const std::string body = Output(a);
    EXPECT_EQ(body.find("{query1}"), std::string::npos);
    EXPECT_EQ(body.find("{QUERY1}"), std::string::npos);
    EXPECT_NE(body.find("{Query9}"), std::string::npos);
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // how the body begins. The same idiom is used throughout these tests.
    EXPECT_EQ(body.rfind("Top: ", 0), 0u);
    // Both placeholders received the same output.
    const auto first = body.find("banana");
    ASSERT_NE(first, std::string::npos);
    // The search starts one character past the first hit; otherwise it would find the same banana
    // again and prove nothing about the second placeholder.
    EXPECT_NE(body.find("banana", first + 1), std::string::npos);
}

TEST_F(PipelineTest, ResultsWithoutPlaceholdersAreAppendedInOrder) {
    SendMailArguments a = Request("Intro");
    // Two statements make two results. Apple can come from the first and carrot from the second
    // alone, so their positions in the text show the order.
    a.Query = "select name from fruit; select name from veg";
    a.MessageFormat = "text";
    const std::string text = Output(a);
    const auto apple = text.find("apple");
    const auto carrot = text.find("carrot");
    ASSERT_NE(apple, std::string::npos);
    ASSERT_NE(carrot, std::string::npos);
    EXPECT_LT(apple, carrot);
    EXPECT_EQ(text.rfind("Intro\r\n\r\n", 0), 0u);
    EXPECT_NE(text.rfind("\r\n\r\n", carrot), std::string::npos);

    a.MessageFormat = "html";
    const std::string html = Output(a);
    // The table ids count the results of the batch from 1, which lets the two tables be told apart
    // without looking at their rows.
    const auto firstTable = html.find("<p><table class=PLRQuery id=PLRQuery1");
    const auto secondTable = html.find("<p><table class=PLRQuery id=PLRQuery2");
    ASSERT_NE(firstTable, std::string::npos) << html;
    ASSERT_NE(secondTable, std::string::npos) << html;
    EXPECT_LT(firstTable, secondTable);
    EXPECT_NE(html.find("<div class='PLRContent'>Intro<p>"), std::string::npos);
    EXPECT_EQ(html.rfind("<style>", 0), 0u);
}

TEST_F(PipelineTest, AttachmentBlockIsOnlyTakenOutWhenAQueryRan) {
    const std::string body = "Hi <Attachment>Attached: {Query1}</Attachment> bye";
    // With no query the tags are ordinary text: the body comes back unchanged, block and
    // placeholder included.
    EXPECT_EQ(Output(Request(body)), body);

    SendMailArguments a = Request(body);
    a.Query = "select name from fruit";
    a.AttachResults = true;
    a.AttachmentFormat = "txt";
    // When results are attached, output mode returns the attachment's text instead of the body.
    // Here that is the inside of the block with {Query1} filled in, so it begins with "Attached: "
    // and not with "Hi".
    a.CallMode = "";
    const ResultList attachment = install.Send(a);
    ASSERT_EQ(attachment.size(), 1u);
    EXPECT_EQ(attachment[0].rfind("Attached: ", 0), 0u);
    EXPECT_NE(attachment[0].find("banana"), std::string::npos);

    a.CallMode = "mail";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    // Looking for the bare word catches an opening or a closing tag left behind in the mailed
    // body.
    EXPECT_EQ(BodyText(*BodyPart(mail[0])).find("Attachment"), std::string::npos);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->FileName, "Results.txt");
}

TEST_F(PipelineTest, SeparatorWithHtmlGridFailsButATextAttachmentTakesIt) {
    SendMailArguments a = Request();
    a.Query = "select name, qty from fruit";
    a.Separator = ",";
    a.MessageFormat = "html";
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), kErrorSeparatorWithHtml);
    EXPECT_EQ(failure.Description(), "Cannot use format HTML with column separator `,`");
    // The source is a path of places, and the part after "t:" names the step that was running when
    // the error arose. Callers see this text, so renaming a step changes what they receive.
    EXPECT_EQ(failure.Source(), "Pellora.EXE, Message, SendMailMSSQL, t:Timeout, Width");
    EXPECT_TRUE(install.PickedUp().empty());

    // The same separator and html message now pass, because the results go to the attachment and
    // it is the attachment's txt format that has to agree with the separator.
    a.AttachResults = true;
    a.AttachmentFormat = "txt";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    // The separator changes the default name too: the txt attachment without one, in the test
    // above, was called Results.txt.
    EXPECT_EQ(parts[0]->FileName, "Results.csv");
    EXPECT_EQ(parts[0]->Body.substr(0, 2), "\xFF\xFE");  // UTF-16 with its byte-order mark
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(PipelineTest, DocumentFormatsBecomeTheResultsAttachment) {
    struct Case {
        std::string Format;
        std::string Magic;
    };
    // The first bytes show what is really written: PK opens a zip archive, so the xls result is a
    // zip-based workbook, and the doc result is Rich Text.
    const Case cases[] = {{"pdf", "%PDF"}, {"xls", "PK"}, {"doc", "{\\rtf"}};
    for (const Case& c : cases) {
        SendMailArguments a = Request("See the attachment.");
        a.Query = "select name, qty from fruit; select name from veg";
        a.AttachResults = true;
        a.AttachmentFormat = c.Format;
        ASSERT_EQ(install.Send(a), ResultList{"Mail sent"}) << c.Format;
        // The mails are taken out here, because the next format again expects to find exactly one.
        const std::vector<MimeNode> mail = install.TakePickedUp();
        ASSERT_EQ(mail.size(), 1u);
        const auto parts = AttachmentParts(mail[0]);
        ASSERT_EQ(parts.size(), 1u) << c.Format;
        // The expected name comes from the same helpers the server code offers, so this checks
        // that the request uses the default name, whatever extension that is.
        EXPECT_EQ(parts[0]->FileName, DefaultResultName(ParseResultFormat(c.Format), ""));
        EXPECT_EQ(parts[0]->Body.substr(0, c.Magic.size()), c.Magic) << c.Format;
        // The body keeps only its own text: the results live in the document.
        EXPECT_EQ(BodyText(*BodyPart(mail[0])).find("apple"), std::string::npos) << c.Format;
    }
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// Text outside Windows-1252 makes a PDF with embedded fonts; right-to-left
// text fails the request naming the character, and nothing is mailed or left.
TEST_F(PipelineTest, PdfResultsInAnyLeftToRightScript) {
    SendMailArguments a = Request("See the attachment.");
    // The texts are spelled as UTF-8 bytes. The plain letter d is written \x64 on purpose: a d
    // directly after \xB3 would be read as another hex digit of that escape.
    a.Query = "select '\xC5\x81\xC3\xB3\x64\xC5\xBA' as city, '\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0' as other";
    a.AttachResults = true;
    a.AttachmentFormat = "pdf";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->Body.substr(0, 4), "%PDF");
    // Type0 is PDF's composite font, the kind needed for characters beyond a one-byte encoding.
    EXPECT_NE(parts[0]->Body.find("/Subtype /Type0"), std::string::npos);

    a.Query = "select '\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D' as greeting";  // Hebrew
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), 50321);
    // The message names the first character of the greeting. Its two bytes D7 A9 carry 0x17 and
    // 0x29, and 0x17 * 64 + 0x29 = 0x5E9, the code point shown.
    EXPECT_NE(failure.Description().find("U+05E9 (\xD7\xA9), which is written right to left"), std::string::npos)
        << failure.Description();
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(PipelineTest, WidthMinusOneTakesTheSettingOrNoLimit) {
    install.RunSql("insert into veg values('" + std::string(60, 'x') + "')");
    SendMailArguments a = Request("");
    a.Query = "select name from veg";
    a.MessageFormat = "text";
    // Neither the request nor the settings give a width here, so the 60 characters arrive uncut.
    EXPECT_NE(Output(a).find(std::string(60, 'x')), std::string::npos);

    install.WriteSettings(SqlSection("Width=20\r\n") + PickupSection());
    const std::string cut = Output(a);
    // The pair of checks brackets the cut at Width=20: a run of 21 must be gone and a run of 19
    // must remain, which leaves one character of play at the edge.
    EXPECT_EQ(cut.find(std::string(21, 'x')), std::string::npos) << cut;
    EXPECT_NE(cut.find(std::string(19, 'x')), std::string::npos) << cut;

    a.Width = 0;  // given by the request: no limit, whatever the setting
    EXPECT_NE(Output(a).find(std::string(60, 'x')), std::string::npos);
}

TEST(RequestSettingNumbers, DefaultsRoundingAndRange) {
    EXPECT_EQ(NumericSettingOr("Timeout", "", 30), 30);
    // Text that is not a number quietly takes the default here, unlike in RequiredNumericSetting
    // below, which throws for it.
    EXPECT_EQ(NumericSettingOr("Timeout", "abc", 30), 30);
    EXPECT_EQ(NumericSettingOr("Timeout", " 45 ", 30), 45);
    EXPECT_EQ(NumericSettingOr("Width", "2.5", 0), 2);  // half to even
    // Both halves are needed to pin the rule down: rounding half up would turn 2.5 into 3, and
    // cutting off the fraction would turn 3.5 into 3.
    EXPECT_EQ(NumericSettingOr("Width", "3.5", 0), 4);
    // The accepted range is that of a signed 16-bit number: -32768 still passes, while 32768 is
    // one past the top and throws instead of wrapping or falling back to the default.
    EXPECT_EQ(NumericSettingOr("Width", "-32768", 0), -32768);
    const PelloraError overflow = FailureOf([] { NumericSettingOr("Width", "32768", 0); });
    EXPECT_EQ(overflow.Number(), kErrorBadNumericSetting);
    EXPECT_NE(overflow.Description().find("Width"), std::string::npos);
    // An empty value still takes the default; what makes the setting strict is that other text,
    // such as "yes", is an error.
    EXPECT_EQ(RequiredNumericSetting("ForceSetUser", "", 0), 0);
    EXPECT_EQ(FailureOf([] { RequiredNumericSetting("ForceSetUser", "yes", 0); }).Number(), kErrorBadNumericSetting);
}

TEST_F(PipelineTest, FailedBatchWithNoOutputAndEchoError) {
    SendMailArguments a = Request("Figures:");
    a.Query = "select * from no_such_table";
    a.MessageFormat = "text";

    // Reported: the driver's own failure, with the step it left from.
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Source(), "Pellora.EXE, MSSQL, ExecSQL, t:Exec SQL");
    EXPECT_NE(failure.Description().find("no_such_table"), std::string::npos);
    EXPECT_TRUE(install.PickedUp().empty());

    // NoOutput lets the mail go out although the batch failed. EchoError then decides whether the
    // driver's message is put into the body, so the two sends differ in that alone.
    a.NoOutput = true;
    a.EchoError = true;
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    a.EchoError = false;
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 2u);
    std::string echoed = BodyText(*BodyPart(mail[0]));
    std::string plain = BodyText(*BodyPart(mail[1]));
    // The order of files in the folder need not be the order of sending, so the two bodies are
    // told apart by content. If neither holds the error text, the check on the echoed one still
    // fails after the swap.
    if (echoed.find("no_such_table") == std::string::npos) std::swap(echoed, plain);
    EXPECT_NE(echoed.find("no_such_table"), std::string::npos) << echoed;
    EXPECT_EQ(plain.find("no_such_table"), std::string::npos);
    EXPECT_NE(plain.find("Figures:"), std::string::npos);

    // A later failure with NoOutput: an empty list instead of an error.
    install.WriteSettings(SqlSection("", "Missing") + PickupSection());
    // The settings now name a primary mail server that has no section, so it is the sending that
    // fails, not just the query, and there is no mail to carry the news.
    EXPECT_EQ(install.Send(a), ResultList{});
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(PipelineTest, OwnErrorsCarryTheirStepMarker) {
    struct Case {
        std::string Name;
        std::string Settings;
        SendMailArguments Arguments;
        std::int32_t Number;
        std::string Source;
    };
    SendMailArguments setUser = Request();
    setUser.SetUser = "someone";
    SendMailArguments noCaller = Request();
    SendMailArguments token = Request();
    // The token list has drop in lower case, so this also shows that case is ignored. The batch is
    // refused before it runs: the next case still reads the fruit table.
    token.Query = "select name from fruit; DROP table fruit";
    SendMailArguments pdfBlock = Request("<Attachment>x</Attachment>");
    // The query finds no rows, and the attachment block together with pdf is refused all the same.
    pdfBlock.Query = "select name from fruit where qty > 100";
    pdfBlock.AttachmentFormat = "pdf";
    pdfBlock.MessageFormat = "text";
    SendMailArguments noSection = Request();
    noSection.SqlServer = "OTHER";
    // The same plain request fails at two steps. ForceSetUser=yes already stops it at Init
    // Connection, where the setting is read as a number; with ForceSetUser=1 it gets further and
    // fails at Force SetUser for want of a calling user.
    const Case cases[] = {
        {"SetUser forced", SqlSection("ForceSetUser=1\r\n"), setUser, kErrorSetUserForced,
         "Pellora.EXE, Message, SendMailMSSQL, t:Force SetUser"},
        {"no calling user", SqlSection("ForceSetUser=1\r\n"), noCaller, kErrorNoCallingUser,
         "Pellora.EXE, Message, SendMailMSSQL, t:Force SetUser"},
        {"ForceSetUser not a number", SqlSection("ForceSetUser=yes\r\n"), noCaller, kErrorBadNumericSetting,
         "Pellora.EXE, Message, SendMailMSSQL, t:Init Connection"},
        {"prohibited token", SqlSection("ProhibitedTokens=insert,drop\r\n"), token, 50073,
         "Pellora.EXE, Message, SendSQLMail, t:Process Tokens"},
        {"attachment block with pdf", SqlSection(), pdfBlock, kErrorAttachmentTagWithPdf,
         "Pellora.EXE, Message, SendMailMSSQL, t:Process Query"},
        {"no section", SqlSection(), noSection, 50004, "Pellora.EXE, INIFile, LoadSQLIni, t:Load INI"},
    };
    for (const Case& c : cases) {
        install.WriteSettings(c.Settings + PickupSection());
        const PelloraError failure = FailureOf([&] { install.Send(c.Arguments); });
        EXPECT_EQ(failure.Number(), c.Number) << c.Name << ": " << failure.Description();
        EXPECT_EQ(failure.Source(), c.Source) << c.Name;
    }
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(PipelineTest, ANulInAnyTextArgumentFailsTheRequestNamingIt) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "x".
    const std::string nul("x\0y", 3);
    struct Case {
        std::string Name;
        // A pointer to member lets one loop spoil a different field in each round, with the name
        // beside it for the expected message.
        std::string SendMailArguments::*Member;
    };
    const Case cases[] = {
        {"Subject", &SendMailArguments::Subject},   {"Query", &SendMailArguments::Query},
        {"Recipients", &SendMailArguments::Recipients}, {"Message", &SendMailArguments::Message},
        {"Attachments", &SendMailArguments::Attachments}, {"CallingUser", &SendMailArguments::CallingUser},
        {"ExceptionMode", &SendMailArguments::ExceptionMode},
    };
    for (const Case& c : cases) {
        SendMailArguments a = Request();
        a.*c.Member = nul;
        const PelloraError failure = FailureOf([&] { install.Send(a); });
        EXPECT_EQ(failure.Number(), kErrorNulInArgument) << c.Name;
        EXPECT_EQ(failure.Description(),
                  "The argument " + c.Name + " contains a NUL character, which no text may hold.");
        EXPECT_EQ(failure.Source(), "Pellora.EXE, Message, SendMailMSSQL, t:Check Arguments");
    }
    // A list query's answer is an argument too.
    SendMailArguments listed = Request();
    // The query text itself holds no NUL, so it passes the first check. The NUL appears in the
    // answer, made by char(0), and is therefore caught at the later step that fills in the data
    // driven fields.
    listed.Subject = "<sql>select 'Sales' || char(0) || ' cut here'</sql>";
    const PelloraError failure = FailureOf([&] { install.Send(listed); });
    EXPECT_EQ(failure.Description(), "The argument Subject contains a NUL character, which no text may hold.");
    EXPECT_EQ(failure.Source(), "Pellora.EXE, Message, SendMailMSSQL, t:Data driven fields");
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(PipelineTest, FailureAfterTheAttachmentIsWrittenRemovesTheRequestFolder) {
    install.WriteSettings(SqlSection("", "Missing") + PickupSection());
    SendMailArguments a = Request("<Attachment>Report</Attachment>");
    // With no rows in the result, the attachment's text comes from the block in the message.
    a.Query = "select name from fruit where qty > 100";
    a.AttachResults = true;
    a.AttachmentFormat = "txt";
    a.ZipAttachments = true;
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), 50010);
    // The mail server is looked up after the results were written and zipped, so the cleanup has
    // real files to remove.
    EXPECT_TRUE(failure.Source().ends_with(", t:Primary")) << failure.Source();
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// The names of the entries of a zip archive, one a line, as unzip lists them.
std::string ZipEntryNames(const std::filesystem::path& archive) {
    std::string names;
    // The -Z1 option prints bare entry names. Error output is merged in, so a damaged archive or a
    // missing unzip shows its message in the failed comparison instead of an unexplained empty
    // string.
    FILE* pipe = ::popen(("unzip -Z1 '" + archive.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return names;
    char buffer[256];
    // The buffer has no terminating NUL, so exactly the number of bytes read is appended; a read
    // of zero bytes ends the loop.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) names.append(buffer, got);
    ::pclose(pipe);
    return names;
}

TEST_F(PipelineTest, FilesOfOneBaseNameShareOneArchiveAttachedOnce) {
    const std::filesystem::path csv = install.Scratch().Write("reports/report.csv", "a,b\r\n1,2\r\n");
    // The csv file lies in the folder that the settings list as allowed for attachments.
    install.WriteSettings(
        SqlSection("AllowedAttachmentFolders=" + (install.Scratch().Path() / "reports").string() + "\r\n") +
        PickupSection());
    SendMailArguments a = Request("<Attachment>Fruit</Attachment>");
    a.Query = "select name from fruit";
    a.AttachResults = true;
    a.AttachmentFormat = "txt";
    // The entry without a folder names the results file, and the one with a path is an existing
    // file to attach. Both have the base name report, so both go into report.zip.
    a.Attachments = "report.txt;" + csv.string();
    a.ZipAttachments = true;
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->FileName, "report.zip");
    // The archive is written out again from the mail, since unzip needs a file, and this way the
    // check is on what a recipient gets.
    const std::filesystem::path received = install.Scratch().Write("received/report.zip", parts[0]->Body);
    // The entries follow the order of the Attachments list.
    EXPECT_EQ(ZipEntryNames(received), "report.txt\nreport.csv\n");
    EXPECT_TRUE(install.TempLeftovers().empty());
}

}  // namespace
}  // namespace pellora::test
