// A mailed results attachment in separated values or HTML is written while
// its rows arrive. It must hold exactly the bytes the whole text would give:
// the same text is returned by the output call mode (which keeps the text
// whole), and for one result by an <Attachment> template (which does too).
#include "RequestTestSupport.h"

#include "server/format/Encoding.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// Each request has a folder of its own: its GUID is not part of the comparison.
std::string WithoutGuid(std::string text) {
    // For "Temp/{AB}" at position 0 the closing brace is at 8, so 4 characters from position 5 on,
    // "{AB}", are replaced. Only the first such folder in the text is handled.
    const std::size_t open = text.find("Temp/{");
    // If nothing was found, open is npos; searching from there also gives npos, and the text is
    // returned unchanged.
    const std::size_t close = text.find('}', open);
    if (open != std::string::npos && close != std::string::npos) text.replace(open + 5, close - open - 4, "{GUID}");
    return text;
}

class StreamedAttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each table strains a different part of the writer. fruit has characters that HTML must
        // encode, a NULL and a non-ASCII letter; big has enough rows to arrive in many blocks. A
        // row of wide repeats a 2-, a 3- and a 4-byte character 20 times, 180 bytes, and odd rows
        // start with an extra "x". That shifts the characters by one byte, so that fixed-size
        // slices cut them at varying places.
        install.RunSql("create table fruit(name text, qty int);"
                       "insert into fruit values('apple <&> \"pie\"', 3), ('banana', 12), ('caf\xC3\xA9', NULL);"
                       "create table big(id int, name text);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10000) "
                       "insert into big select i, 'name-' || i from n;"
                       "create table wide(w text);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
                       "insert into wide select substr('x', 1, i % 2) || "
                       "replace(printf('%.20c', '-'), '-', '\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80') from n;");
    }

    // The attachment of the one message the request mails.
    std::string MailedAttachment(const SendMailArguments& a) {
        EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
        // Takes the mail away, so that the next request of the same test again finds exactly one
        // message.
        const std::vector<MimeNode> mail = install.TakePickedUp();
        EXPECT_EQ(mail.size(), 1u);
        // ASSERT cannot be used in a function that returns a value, so the early return guards the
        // index below.
        if (mail.size() != 1) return {};
        const auto parts = AttachmentParts(mail[0]);
        EXPECT_EQ(parts.size(), 1u);
        EXPECT_TRUE(install.TempLeftovers().empty());
        return parts.empty() ? std::string() : parts[0]->Body;
    }

    // The bytes of the attachment text that the output call mode returns.
    std::string ExpectedBytes(SendMailArguments a) {
        // Changes only this copy; the caller mails its own request afterwards with the call mode
        // it had.
        a.CallMode = "";
        const ResultList rows = install.Send(a);
        const std::string text = rows.empty() ? std::string() : rows[0];
        // The single-byte form has no byte order mark; the UTF-16 form starts with FF FE. An "é"
        // is the one byte E9 in the first and E9 00 in the second.
        if (a.AnsiAttachment == "true") return Utf8ToWindows1252(text);
        return "\xFF\xFE" + Utf8ToUtf16LE(text);
    }

    RequestInstallation install;
};

TEST_F(StreamedAttachmentTest, HoldsTheBytesOfTheWholeText) {
    struct Case {
        std::string Name;
        std::string Format;
        std::string Separator;
        std::string Query;
        bool NoHeader = false;
        std::int16_t Width = -1;
        std::string Ansi;
        bool EchoError = false;
    };
    // The second query matches no row, since the quantities are 3, 12 and NULL, so an empty result
    // lies between two filled ones. The comment ahead of the third carries its title, comments and
    // footnote.
    const std::string threeResults =
        "select id, name from big; select name from fruit where qty > 99; "
        "/*<title>Fruit</title><comments>All of it</comments><footnote>End</footnote>*/ select name, qty from fruit";
    const Case cases[] = {
        {"csv, blocks, empty result, meta data", "text", ",", threeResults, false, -1, "", false},
        {"csv without header, cut lines", "text", ";", threeResults, true, 12, "", false},
        {"csv in the single-byte code page", "text", ",", threeResults, false, -1, "true", false},
        {"html, blocks, encoded values", "html", "", threeResults, false, -1, "", false},
        {"multi-byte text across write slices", "text", ",", "select w from wide", false, -1, "", false},
        {"html, echo of a failing statement", "html", "", "select name from fruit; select * from missing", false,
         -1, "", true},
        {"csv, echo of a failing statement", "text", ",", "select name from fruit; select * from missing", false, -1,
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SendMailArguments a = Request();
        a.Query = c.Query;
        a.AttachResults = true;
        a.AttachmentFormat = c.Format;
        a.Separator = c.Separator;
        a.NoHeader = c.NoHeader;
        a.Width = c.Width;
        a.AnsiAttachment = c.Ansi;
        a.EchoError = c.EchoError;
        // Both texts come from the same arguments, so a difference can only stem from the way the
        // text is produced.
        const std::string expected = ExpectedBytes(a);
        // Two empty or nearly empty texts would also be equal; this makes sure there is something
        // to compare. A failure here ends the test, with the remaining cases not run.
        ASSERT_GT(expected.size(), 100u);
        EXPECT_EQ(MailedAttachment(a), expected);
    }
}

TEST_F(StreamedAttachmentTest, AResultThatFailsPartWayIsTakenBackBeforeItsEcho) {
    // 10 000 rows of 100 bytes pass the limit many blocks of rows in.
    install.WriteSettings(SqlSection("MaxResultBytes=900000\r\n") + PickupSection());
    SendMailArguments a = Request();
    // The second result comes to 1,000,000 bytes of values against a limit of 900,000, so it fails
    // only after roughly 9,000 rows. The first is small and stays in the attachment.
    a.Query = "select name from fruit; select printf('%.100c', 'x') from big";
    a.AttachResults = true;
    a.AttachmentFormat = "text";
    a.Separator = ",";
    a.EchoError = true;
    const std::string expected = ExpectedBytes(a);
    const std::string attachment = MailedAttachment(a);
    EXPECT_EQ(attachment, expected);
    // The attachment is UTF-16LE, so the searched text has to be converted as well.
    EXPECT_NE(attachment.find(Utf8ToUtf16LE("MaxResultBytes")), std::string::npos);
    // Equality alone would also hold if both ways kept the partial rows. A run of ten "x" would
    // betray any row left over from the failed result.
    EXPECT_EQ(attachment.find(Utf8ToUtf16LE("xxxxxxxxxx")), std::string::npos);
}

TEST_F(StreamedAttachmentTest, FailuresAreThoseOfTheWholeText) {
    // One result: "<Attachment>{Query1}</Attachment>" gives the same text, kept whole.
    auto failureOf = [&](SendMailArguments a, bool whole) {
        // The request is passed by value, so the template is added to this copy only and the
        // streamed run gets the request without it.
        if (whole) a.Message = "<Attachment>{Query1}</Attachment>";
        const PelloraError failure = FailureOf([&] { install.Send(a); });
        // A failed request must neither mail anything nor leave its temporary folder behind.
        EXPECT_TRUE(install.PickedUp().empty());
        EXPECT_TRUE(install.TempLeftovers().empty());
        return failure;
    };
    SendMailArguments ansi = Request();
    // A Chinese character, which Windows-1252 cannot represent, so the conversion to the
    // single-byte code page has to fail.
    ansi.Query = "select '\xE4\xB8\xAD' as word";
    ansi.AttachResults = true;
    ansi.AttachmentFormat = "text";
    ansi.Separator = ",";
    ansi.AnsiAttachment = "true";
    SendMailArguments noStylesheet = Request();
    noStylesheet.Query = "select name from fruit";
    noStylesheet.AttachResults = true;
    noStylesheet.AttachmentFormat = "html";
    SendMailArguments badName = ansi;
    // Back to UTF-16, so that the name ".." is the only thing wrong with this request.
    badName.AnsiAttachment = "";
    badName.Attachments = "..";

    for (const SendMailArguments* a : {&ansi, &noStylesheet, &badName}) {
        // Removed just before its own case, and not put back; the case after it asks for text and
        // not HTML.
        if (a == &noStylesheet) std::filesystem::remove(install.Home() / "HTMLStylesheets" / "default.css");
        const PelloraError whole = failureOf(*a, true);
        const PelloraError streamed = failureOf(*a, false);
        // Guards against a match between two failures that carry no number.
        EXPECT_NE(streamed.Number(), 0);
        EXPECT_EQ(streamed.Number(), whole.Number());
        EXPECT_EQ(streamed.Source(), whole.Source());
        EXPECT_EQ(WithoutGuid(streamed.Description()), WithoutGuid(whole.Description()));
    }
}

}  // namespace
}  // namespace pellora::test
