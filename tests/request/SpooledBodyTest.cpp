// Separated values and HTML grids rendered into the body go to pieces that
// spool to an unnamed file in Temp once they pass the limit. Mailed (pickup
// folder and a loopback SMTP server), queued or refused, such a body must be
// the text the request's output call mode returns, where the body is built
// whole in memory: just under the limit, just over it and far past it.
#include "RequestTestSupport.h"

#include "common/SpooledText.h"
#include "server/format/FormatErrors.h"
#include "server/mail/HtmlToText.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>

namespace pellora::test {
namespace {

constexpr std::uint64_t kLimit = SpooledText::kSpoolAboveBytes;

// Rows of one length: the grid grows by the same bytes with every row.
std::string RowsQuery(std::uint64_t rows) {
    // Zero-padding to eight digits and 80 repeated x characters keep the rows at one length up to
    // 99999999. The accented letter, the angle brackets and the ampersand give the encoding and
    // the HTML escaping something to change. The recursion's seed row ignores the bound, so 0 and
    // 1 both yield one row.
    return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows) +
           ") select printf('%08d', i) as id, 'caf\xC3\xA9 <&> ' || printf('%.80c', 'x') as name from n";
}

// A CR is dropped only when an LF follows it; a lone CR stays and counts as a difference. For
// example "a\r\nb\rc" becomes "a\nb\rc".
std::string LfOnly(const std::string& text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    return lf;
}

// A text part's decoded text with LF line ends; the line end that ends the
// message's last line is the mail's, not the body's.
std::string Mailed(const MimeNode& part) {
    std::string text = BodyText(part);
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// Where two long texts part, for the failure message.
std::string FirstDifference(const std::string& got, const std::string& wanted) {
    std::size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
    // Up to 40 bytes before the difference are shown: with at = 100 the excerpt covers bytes 60 to
    // 139. from never exceeds either size, so substr does not throw.
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(wanted.size()) + ", apart at " +
           std::to_string(at) + ": [" + got.substr(from, 80) + "] and [" + wanted.substr(from, 80) + "]";
}

// WholeBody gives the reference text, and a mailed or queued send of the same arguments is
// compared with it. RowsWithinLimit finds the crossing point by measuring rendered bodies, so the
// tests keep straddling kLimit when the constant or the row markup changes.
class SpooledBodyTest : public ::testing::Test {
protected:
    // The body as the output call mode returns it: built whole in memory.
    std::string WholeBody(SendMailArguments a) const {
        // The arguments are a copy, so the caller can still mail its own afterwards.
        a.CallMode = "";
        const ResultList rows = install.Send(a);
        return rows.empty() ? std::string() : rows[0];
    }

    SendMailArguments Grid(const std::string& format, std::uint64_t rows, const std::string& message = "") const {
        SendMailArguments a = Request(message);
        a.MessageFormat = format;
        if (format == "text") a.Separator = ",";
        a.Query = RowsQuery(rows);
        return a;
    }

    // The grid's size for `rows` rows, past what the body holds around it.
    std::uint64_t GridBytes(const std::string& format, std::uint64_t rows) const {
        // RowsQuery(0) still yields its seed row, so this counts the bytes of the rows after the
        // first: with 100-byte rows, 11 rows give 1000.
        return WholeBody(Grid(format, rows)).size() - WholeBody(Grid(format, 0)).size();
    }

    // The most rows whose grid stays within the limit.
    std::uint64_t RowsWithinLimit(const std::string& format) const {
        const std::uint64_t perRow = GridBytes(format, 2000) - GridBytes(format, 1000);
        // perRow covers 1000 rows, while GridBytes(1000) counts only 999, so fixed is minus one
        // row, held as a wrapped unsigned value that the next subtraction wraps back. With
        // 100-byte rows and a limit of 1050, fixed is -100 and (1050 + 100) / 100 gives 11 rows.
        // Their GridBytes is 1000, and 12 rows give 1100.
        const std::uint64_t fixed = GridBytes(format, 1000) - 1000 * perRow / 1000;
        return (kLimit - fixed) / (perRow / 1000);
    }

    // A wrong count gives nullptr, which the callers must stop on before they read the part.
    const MimeNode* OnlyBodyPart(const std::vector<MimeNode>& mail) const {
        EXPECT_EQ(mail.size(), 1u);
        return mail.size() == 1 ? BodyPart(mail[0]) : nullptr;
    }

    RequestInstallation install;
};

TEST_F(SpooledBodyTest, MailedBodiesAreTheWholeTextOnEitherSideOfTheLimit) {
    for (const std::string format : {"text", "html"}) {
        const std::uint64_t within = RowsWithinLimit(format);
        // These two lines check the measured boundary itself. If row lengths varied, the cases
        // below could fall on the wrong side of the limit unnoticed.
        ASSERT_LE(GridBytes(format, within), kLimit);
        ASSERT_GT(GridBytes(format, within + 1), kLimit);
        for (const std::uint64_t rows : {within, within + 1, 3 * within}) {
            SCOPED_TRACE(format + " rows " + std::to_string(rows));
            const SendMailArguments a = Grid(format, rows, "Report:");
            const std::string expected = WholeBody(a);
            ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
            // This has to empty the folder on each pass, because OnlyBodyPart expects exactly one
            // mail.
            const std::vector<MimeNode> mail = install.TakePickedUp();
            const MimeNode* body = OnlyBodyPart(mail);
            ASSERT_NE(body, nullptr);
            // EXPECT_TRUE keeps both long texts out of the failure output, where EXPECT_EQ would
            // print them. FirstDifference runs only when the comparison fails.
            EXPECT_TRUE(Mailed(*body) == LfOnly(expected)) << FirstDifference(Mailed(*body), LfOnly(expected));
            if (format == "html") {
                const MimeNode* text = mail[0].Find("text/plain");
                ASSERT_NE(text, nullptr);
                // The plain text part must equal the conversion of the whole HTML, so text lost
                // while converting a spooled body shows here.
                EXPECT_TRUE(Mailed(*text) == LfOnly(HtmlToText(expected)))
                    << FirstDifference(Mailed(*text), LfOnly(HtmlToText(expected)));
            }
            EXPECT_TRUE(install.TempLeftovers().empty());
        }
    }
}

TEST_F(SpooledBodyTest, ALargeBodyGoesWholeOverSmtp) {
    const SmtpServer server;
    // The SQL section refers to the mail section Smtp, which needs the server's port, so the
    // server has to exist first.
    install.WriteSettings(SqlSection({}, "Smtp") + SmtpSection("Smtp", server.Port()));
    const SendMailArguments a = Grid("text", 3 * RowsWithinLimit("text"));
    const std::string expected = WholeBody(a);
    // Three times the rows within the limit give about 3 * kLimit. The check keeps the test from
    // passing on a body that never spooled.
    ASSERT_GT(expected.size(), 2 * kLimit);
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    const MimeNode* body = BodyPart(received[0].Message);
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(Mailed(*body) == LfOnly(expected)) << FirstDifference(Mailed(*body), LfOnly(expected));
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(SpooledBodyTest, PlaceholdersAndTheStylesheetWrapASpooledResult) {
    const std::uint64_t rows = 2 * RowsWithinLimit("html");
    struct Case {
        const char* Name;
        std::string Message;
        bool EchoError;
    };
    const Case cases[] = {
        {"in place of two placeholders, with its count", "<h1>Top</h1>{Query1}<p>again</p>{QUERY1}<p>end</p>", true},
        {"appended after the caller's text", "<h1>Top</h1>", false},
        {"appended to a second result", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SendMailArguments a = Grid("html", rows, c.Message);
        a.EchoError = c.EchoError;
        // The extra select makes the large grid the second result, appended to a body that already
        // holds a rendered one.
        if (c.Message.empty()) a.Query = "select 'first' as f; " + a.Query;
        const std::string expected = WholeBody(a);
        // The comparison below would also pass on two unwrapped bodies, so the wrapper is first
        // looked for in the reference text.
        ASSERT_NE(expected.find("<div class='PLRContent'>"), std::string::npos);
        ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
        const std::vector<MimeNode> mail = install.TakePickedUp();
        const MimeNode* body = OnlyBodyPart(mail);
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(Mailed(*body) == LfOnly(expected)) << FirstDifference(Mailed(*body), LfOnly(expected));
    }
}

TEST_F(SpooledBodyTest, APlaceholderInsideASpooledResultIsReplacedAsInTheWholeText) {
    const std::uint64_t rows = 2 * RowsWithinLimit("text");
    SendMailArguments a = Grid("text", rows, "{Query1}");
    // Each row of the first result carries a placeholder for the second in its data, so
    // replacement must reach text that came from the spool, not just the caller's message.
    a.Query = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows) +
              ") select printf('%08d', i) as id, 'a {qUERY2} b ' || printf('%.80c', 'x') as name from n; "
              "select 'zz-second' as s";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    const MimeNode* body = OnlyBodyPart(mail);
    ASSERT_NE(body, nullptr);
    const std::string text = Mailed(*body);
    std::uint64_t placed = 0;
    // Searching on from at + 1 finds every occurrence: a missed row lowers the count, and an
    // appended copy raises it to rows + 1.
    for (std::size_t at = text.find("zz-second"); at != std::string::npos; at = text.find("zz-second", at + 1)) ++placed;
    EXPECT_EQ(placed, rows);  // in place of each row's placeholder, and not appended
    EXPECT_EQ(text.find("{qUERY2}"), std::string::npos);
}

TEST_F(SpooledBodyTest, AFailureAfterTheBodySpooledMailsNothingAndLeavesNothing) {
    const std::uint64_t rows = 2 * RowsWithinLimit("text");
    for (const std::string format : {"text", "html"}) {
        SCOPED_TRACE(format);
        // Grid supplies the format and separator, and its query is then replaced. In the last row
        // (i = rows) is 1, so abs receives -9223372036854775807 - 1, the smallest 64-bit integer,
        // which has no positive counterpart. Earlier rows take the else branch and deliver i.
        SendMailArguments a = Grid(format, rows);
        // An integer overflow in the last row, long after the grid spooled.
        a.Query = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows) +
                  ") select printf('%08d', i) as id, printf('%.80c', 'x') as name, "
                  "case when i = " + std::to_string(rows) + " then abs(-9223372036854775807 - (i = " + std::to_string(rows) + ")) else i end as v from n";
        const PelloraError failure = FailureOf([&] { install.Send(a); });
        EXPECT_NE(failure.Description().find("integer overflow"), std::string::npos) << failure.Description();
        EXPECT_TRUE(install.PickedUp().empty());
        EXPECT_TRUE(install.TempLeftovers().empty());
    }
}

TEST_F(SpooledBodyTest, MaxMessageBytesRefusesAPlacedBodyPastIt) {
    const std::uint64_t rows = 2 * RowsWithinLimit("text");  // a grid of twice the spool's limit
    // Room for two placements of the grid, not three.
    const std::uint64_t limit = GridBytes("text", rows) * 5 / 2;
    // The grid is measured before this setting is written, so the measuring calls run without it.
    // If GridBytes is 2000 the limit is 5000: three placements need over 6000, two a little over
    // 4000.
    install.WriteSettings(SqlSection("MaxMessageBytes=" + std::to_string(limit) + "\r\n") + PickupSection());
    const PelloraError failure = FailureOf([&] { install.Send(Grid("text", rows, "{Query1}\r\n{Query1}\r\n{Query1}")); });
    EXPECT_EQ(failure.Number(), kErrorMessageTooLarge);
    EXPECT_TRUE(failure.Source().ends_with(", t:Merge 1")) << failure.Source();
    EXPECT_NE(failure.Description().find("The message is larger than the limit of " + std::to_string(limit) +
                                         " bytes (setting MaxMessageBytes)."),
              std::string::npos)
        << failure.Description();
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());

    EXPECT_EQ(install.Send(Grid("text", rows, "{Query1}\r\n{Query1}")), ResultList{"Mail sent"});
    EXPECT_EQ(install.TakePickedUp().size(), 1u);
}

TEST_F(SpooledBodyTest, EachMergedMessageCarriesTheWholeSpooledResult) {
    install.RunSql("create table people(email text, name text);"
                   "insert into people values ('ann@example.com', 'Ann'), ('bob@example.com', 'Bob');");
    const std::uint64_t rows = 2 * RowsWithinLimit("text");
    const std::string grid = WholeBody(Grid("text", rows));
    SendMailArguments a = Grid("text", rows, "Dear {Name}\r\n{Query1}");
    a.Query += "; select email as Email, name from people order by email";
    // The second result supplies the merge rows: its two rows make two messages and fill Name and
    // Email, while Query1 places the same grid in both.
    a.MergeFromQuery = 2;
    a.Recipients = "{Email}";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 2u);
    std::vector<std::string> bodies;
    for (const MimeNode& message : mail) bodies.push_back(Mailed(*BodyPart(message)));
    // The order of the files in the folder is not relied on; sorting puts Dear Ann before Dear
    // Bob, as the index below expects.
    std::sort(bodies.begin(), bodies.end());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string expected = LfOnly(std::string("Dear ") + (i == 0 ? "Ann" : "Bob") + "\r\n" + grid);
        EXPECT_TRUE(bodies[i] == expected) << FirstDifference(bodies[i], expected);
    }
}

TEST_F(SpooledBodyTest, AQueuedBodyKeepsEveryByte) {
    SendMailArguments a = Grid("text", 2 * RowsWithinLimit("text"), "Rows:\r\n{Query1}\r\nEnd");
    const std::string expected = WholeBody(a);
    a.Queue = "nightly";
    ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});
    std::vector<std::filesystem::path> details;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install.Home() / "Temp"))
        if (entry.path().filename() == "message.xml") details.push_back(entry.path());
    ASSERT_EQ(details.size(), 1u);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(details[0].c_str()));
    const std::string queued = document.select_node("//details").node().attribute("message").value();
    // There is no LfOnly here, because CR LF must survive too. An XML parser turns literal line
    // breaks in an attribute into spaces, so they come back only if they were written as character
    // references.
    EXPECT_TRUE(queued == expected) << FirstDifference(queued, expected);
}

}  // namespace
}  // namespace pellora::test
