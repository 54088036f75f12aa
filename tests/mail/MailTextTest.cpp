// The pure text work of mail delivery: address lists and their completion,
// and the plain-text form of HTML bodies.
#include "common/Error.h"
#include "server/mail/HtmlToText.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/MimeMessage.h"

#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace pellora {
namespace {

// The results files Pellora writes are typed without the shared MIME
// database, and must be typed as it types them; other names still ask it.
TEST(AttachmentTypeTest, ResultFilesAreTypedAsTheSharedDatabaseTypesThem) {
    // AddAttachment takes the path that Write returns, so each name needs a real file; the folder
    // lives as long as the loop.
    const test::TempFolder files;
    // The names mix upper and lower case, as in results.TXT and Results.Zip, so the type must not
    // depend on how the extension is written.
    for (const char* name : {"Results.csv", "results.TXT", "Results.htm", "Results.html", "Results.xls",
                             "Results.Zip", "notes.json", "Results.tsv"}) {
        gboolean uncertain = FALSE;
        // With no data passed, the guess rests on the name alone. GLib hands over a string the
        // caller must release with g_free, hence the deleter.
        const std::unique_ptr<char, decltype(&g_free)> guessed(g_content_type_guess(name, nullptr, 0, &uncertain),
                                                               &g_free);
        // A GIO content type is not a MIME type on every platform, so it is converted first. The
        // result can be null, and the assertion stops the test before a string is built from it.
        const std::unique_ptr<char, decltype(&g_free)> expected(g_content_type_get_mime_type(guessed.get()), &g_free);
        ASSERT_TRUE(expected) << name;
        MimeMessage message;
        message.SetSender({"", "from@example.com"});
        message.SetTextBody("Attached.");
        message.AddAttachment(files.Write(name, "a,b\r\n").string());
        const std::string rendered = message.Render({{"", "to@example.com"}});
        // The line end in front and the ";" behind pin the whole value, so a longer type that
        // merely begins with the expected one does not match.
        EXPECT_NE(rendered.find("\r\nContent-Type: " + std::string(expected.get()) + ";"), std::string::npos)
            << name << " is not " << expected.get();
    }
}

TEST(CompleteAddressesTest, AppendsTheDomainToEveryNonBlankEntryWithoutAt) {
    struct Case {
        std::string list;
        std::string domain;
        std::string completed;
    };
    const std::vector<Case> cases = {
        {"", "@example.com", ""},
        {"alice", "@example.com", "alice@example.com"},
        {"alice;bob@other.org;carol", "@example.com", "alice@example.com;bob@other.org;carol@example.com"},
        // Blank entries address nobody: they stay blank rather than become the domain alone.
        {"alice;", "@example.com", "alice@example.com;"},
        {" alice ;;x", "@d.org", " alice @d.org;;x@d.org"},
        {"alice; ;bob", "@example.com", "alice@example.com; ;bob@example.com"},
    };
    for (const Case& c : cases) {
        // CompleteAddresses changes its argument in place; working on a copy leaves c.list for the
        // failure message. The domain is put after an entry's trailing blanks, so " alice "
        // becomes " alice @d.org".
        std::string list = c.list;
        CompleteAddresses(list, c.domain);
        EXPECT_EQ(list, c.completed) << c.list;
    }
    // The "@" is added only where it is missing, so both spellings of a domain give the suffix
    // form that the cases above pass to CompleteAddresses.
    EXPECT_EQ(DomainSuffix("example.com"), "@example.com");
    EXPECT_EQ(DomainSuffix("@example.com"), "@example.com");
}

TEST(ParseAddressListTest, ReadsNamesAndAddressesAndSkipsBlankEntries) {
    // Entries end at ";", so the comma in "Doe, Jane" splits nothing, and the quotes are not part
    // of the name. The text splits into five pieces, two of them blank, which leaves three
    // mailboxes.
    const std::vector<Mailbox> mailboxes =
        ParseAddressList("Zoë Müller <zoe@example.com>; ;plain@example.com;\"Doe, Jane\" <jane@example.com>;", "To");
    ASSERT_EQ(mailboxes.size(), 3u);
    EXPECT_EQ(mailboxes[0].Name, "Zoë Müller");
    EXPECT_EQ(mailboxes[0].Address, "zoe@example.com");
    EXPECT_EQ(mailboxes[1].Name, "");
    EXPECT_EQ(mailboxes[1].Address, "plain@example.com");
    EXPECT_EQ(mailboxes[2].Name, "Doe, Jane");
    EXPECT_EQ(mailboxes[2].Address, "jane@example.com");
}

TEST(ParseAddressListTest, RefusesWhatIsNotOnePlainAddress) {
    // Covered are a missing name or domain, blanks inside an address, line ends that would begin a
    // further SMTP command, an encoded word whose =0D=0A decodes to a line end, an address literal
    // and a group.
    for (const std::string bad : {"nobody", "@example.com", "a@", "a b@example.com", "a@exa mple.com",
                                  "a@example.com\r\nRCPT TO:<b@example.com>", "<a@example.com\n>",
                                  "=?utf-8?q?x=0D=0AX-Evil=3A_1?= <a@example.com>", "x@[127.0.0.1]",
                                  "grp: a@example.com, b@example.com;"}) {
        try {
            ParseAddressList(bad, "To");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), 50032) << bad;
            // The second argument of ParseAddressList comes back in the description, which tells
            // the reader which of the lists held the bad entry.
            EXPECT_TRUE(e.Description().starts_with("The To address \"")) << e.Description();
        }
    }
}

// The entries of a header of a rendered message, unfolded and split at ",".
std::vector<std::string> HeaderEntries(const std::string& message, const std::string& name) {
    // The line end before the name keeps "To" from matching inside "Reply-To". A header on the
    // very first line of the message would not be found.
    const std::size_t start = message.find("\r\n" + name + ": ");
    if (start == std::string::npos) return {};
    std::string value;
    // Skips the line end, the name and ": ". For "To" the value begins 6 characters after start.
    std::size_t line = start + 2 + name.size() + 2;
    for (;;) {
        const std::size_t end = message.find("\r\n", line);
        value += message.substr(line, end - line);
        // A next line that begins with a blank or tab continues the header. Reading at end + 2
        // stays valid even when the message ends there, since a string may be read at its size.
        if (end == std::string::npos || (message[end + 2] != ' ' && message[end + 2] != '\t')) break;
        line = end + 2;
    }
    std::vector<std::string> entries;
    // Every comma splits, so this suits only headers whose names hold none. Trimming also removes
    // the blank that each fold leaves in the value.
    for (const std::string& entry : SplitText(value, ',')) entries.emplace_back(TrimBlanks(entry));
    return entries;
}

// Thousands of To and Cc addresses, some with names to encode, all reach
// the headers in order, folded into lines a mail server takes.
TEST(MimeMessageTest, TensOfThousandsOfAddressesAllReachTheHeaders) {
    const int count = 20000;
    auto list = [&](const std::string& prefix) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            const std::string address = prefix + std::to_string(i) + "@example.com";
            // Every thousandth entry carries a name outside ASCII, 20 in each list. The ";" after
            // the last address leaves a blank entry, which the parser skips.
            text += (i % 1000 == 0 ? "Zo\xC3\xAB " + std::to_string(i) + " <" + address + ">" : address) + ";";
        }
        return text;
    };
    MimeMessage message;
    message.SetSender({"", "reports@example.com"});
    message.SetSubject("Many readers");
    message.SetTextBody("Hello");
    message.SetCopyRecipients(ParseAddressList(list("copy"), "Cc"));
    // Cc belongs to the message, while To is handed over at each rendering, so the two lists reach
    // their headers by different ways.
    const std::string rendered = message.Render(ParseAddressList(list("to"), "To"));

    for (const std::string prefix : {"to", "copy"}) {
        SCOPED_TRACE(prefix);
        const std::vector<std::string> entries = HeaderEntries(rendered, prefix == "to" ? "To" : "Cc");
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
        // Only the word with the accent is encoded: Wm/Dqw== is base64 for the UTF-8 bytes of
        // "Zoë", and the number after it stays plain.
        EXPECT_EQ(entries[0], "=?UTF-8?b?Wm/Dqw==?= 0 <" + prefix + "0@example.com>");
        EXPECT_EQ(entries[1], prefix + "1@example.com");
        EXPECT_EQ(entries[count - 1], prefix + std::to_string(count - 1) + "@example.com");
    }
    // 998 is the longest line the Internet message format allows, not counting the CR LF that the
    // split removes.
    for (const std::string& line : SplitText(rendered, "\r\n")) ASSERT_LE(line.size(), 998u);
}

// The text part's transfer encoding follows its bytes, and a mail reader
// gets the very text back whichever was chosen.
TEST(MimeMessageTest, EachBodyGetsTheTransferEncodingItsBytesNeed) {
    struct Case {
        std::string body;
        std::string encoding;  // as the part's header names it; empty: none, seven-bit text
    };
    // A few bytes above ASCII give quoted-printable, a majority of them base64: in the fourth case
    // 6 of 10 bytes. Pure ASCII needs an encoding too when a line exceeds 998 characters (999
    // does, 998 does not) or begins with "From ", which mail stores may alter. A zero byte calls
    // for base64.
    const std::vector<Case> cases = {
        {"Hello\r\nWorld", ""},
        {"Caf\xC3\xA9 au lait for everyone at the table", "quoted-printable"},
        // Blanks that end a line, "=", and lines past the encoded line's length.
        {"Caf\xC3\xA9 = 1 \t\r\nend  \r\n" + std::string(300, '=') + "\n" + std::string(200, 'w') + " ", "quoted-printable"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9 abc", "base64"},
        {std::string(1200, 'x'), "quoted-printable"},
        {"short\n" + std::string(999, 'y') + "\nshort", "quoted-printable"},
        {std::string(998, 'z') + "\r\nok", ""},
        {"Hi\r\nFrom here on\r\n", "quoted-printable"},
        {"From the top", "quoted-printable"},
        {"Nothing from here", ""},
        {std::string("a\0b", 3), "base64"},
    };
    const test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        MimeMessage message;
        message.SetSender({"", "reports@example.com"});
        message.SetTextBody(c.body);
        const std::string rendered = message.Render({{"", "to@example.com"}});
        for (const std::string& line : SplitText(rendered, "\r\n")) ASSERT_LE(line.size(), 998u);
        // With a text body alone, the root of the message is the text part itself, so this node
        // holds both the encoding and the decoded body.
        const test::MimeNode read = test::ReadMessageFile(folder.Write("message.eml", rendered));
        EXPECT_EQ(read.TransferEncoding, c.encoding);
        // Line ends as the reader writes them, and a last line ended.
        auto lines = [](std::string text) {
            // Erasing the CR leaves the position on its LF, so the search goes on from there and
            // each line end loses exactly one CR.
            for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
            if (!text.ends_with('\n')) text += '\n';
            return text;
        };
        // Both sides pass through the same conversion: "Hello\r\nWorld" is compared as
        // "Hello\nWorld\n". Blanks at line ends are left in and must survive the encoding.
        EXPECT_EQ(lines(read.Body), lines(c.body));
    }
}

TEST(HtmlToTextTest, FollowsTheDocumentStructure) {
    struct Case {
        std::string html;
        std::string text;
    };
    // Paragraphs are parted by a blank line, div elements by a single line end and table cells by
    // a tab. A web address follows its link text in angle brackets, while a link within the page,
    // such as "#top", leaves only the text.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain words", "plain words"},
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"<div>a</div><div>b</div>", "a\nb"},
        {"line<br>break<br><br>twice", "line\nbreak\n\ntwice"},
        {"<p>  spread \n  over\tlines  </p>", "spread over lines"},
        {"&lt;tag&gt; &amp; &quot;q&quot; &eacute;&#233;&#x263A; a&nbsp;&nbsp;b", "<tag> & \"q\" éé☺ a  b"},
        {"<head><title>T</title><style>x{}</style></head><body><script>var a = '<p>';</script>Shown</body>",
         "Shown"},
        {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>after", "A\tB\n1\t2\n\nafter"},
        {"<ul><li>x</li><li>y</li></ul><ol><li>first</li><li>second</li></ol>", "* x\n* y\n\n1. first\n2. second"},
        {"<pre>  kept\n    as is</pre>", "  kept\n    as is"},
        {"<a href=\"https://example.com/r\">report</a> <a href=\"#top\">top</a>",
         "report <https://example.com/r> top"},
        {"<p>unclosed <b>bold<p>next", "unclosed bold\n\nnext"},
        {"<h1>Title</h1>Text<hr>End", "Title\n\nText\n\n----------\n\nEnd"},
    };
    for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

// Lists inside lists, pre with CR LF, the link rule, entities, implied end
// tags, skipped elements, no-break spaces and blank lines, as they are today.
TEST(HtmlToTextTest, KeepsTheFinerRules) {
    // Both texts are UTF-8 bytes. Some literals below are split after a hex escape, because a
    // following letter such as "b" would otherwise be read as part of it.
    struct Case {
        std::string html;
        std::string text;
    };
    // An inner list stands between blank lines and the outer numbering goes on after it, as "3.
    // three" shows. An address is left out when the link text already contains it, or when it is a
    // mailto or cid one. Entities are decoded once, so "&amp;amp;" gives "&amp;". No-break spaces
    // become blanks that do not collapse, and four breaks in a row still leave one blank line.
    const std::vector<Case> cases = {
        {"<ul><li>a<ol><li>b</li><li>c</li></ol></li><li>d</li></ul>",
         "* a\n\n1. b\n2. c\n\n* d"},
        {"<ol><li>one<li>two<ul><li>in</ul><li>three</ol>",
         "1. one\n2. two\n\n* in\n\n3. three"},
        {"<pre>a\r\n  b\r\n</pre>after",
         "a\n  b\n\nafter"},
        {"<p>x<pre>\n first</pre>",
         "x\n\n first"},
        {"<a href=\"https://e.com/x\">see https://e.com/x</a> <a href=\"mailto:a@b.c\">mail</a> <a href=\"cid:img1\">i</a> <a href=http://u/v>go <b>there</b></a> <a>none</a> <a href=\"\">empty</a>",
         "see https://e.com/x mail i go there <http://u/v> none empty"},
        {"<a href=\"http://u/<\">x</a>",
         "x <http://u/<>"},
        {"&#160;a&#xA0;b&nbsp;c &amp;amp; &#65;&#x42; &copy; &unknown; &",
         " a b c &amp; AB \xC2""\xA9"" &unknown; &"},
        {"<table><tr><td>a<td>b<tr><td>c<td>d</table><p>one<p>two<div>three</div>",
         "a\tb\nc\td\n\none\n\ntwo\n\nthree"},
        {"<body><script>x<p>y</script><style>p{}</style><noscript>n</noscript>shown<template>t</template></body>",
         "shown"},
        {"a\xC2""\xA0""b \xC2""\xA0"" c",
         "a b   c"},
        {"x<img alt=\"a\"> <img alt=\"b\"> <img src=q>y",
         "xa b y"},
        {"<!-- c --> a <!-- d --> b <![CDATA[c]]> d",
         "a b <![CDATA[c]]> d"},
        {"<html><body>in</body></html> after",
         "in\n\nafter"},
        {"<div>a <span>b</span> <span>c</span>   </div>",
         "a b c"},
        {"<td>loose<th>cell",
         "loosecell"},
        {"text<hr>more<br><br><br><br>end",
         "text\n\n----------\n\nmore\n\nend"},
        {"<p>a</p>\n\n<p>b</p><p></p><p></p><p>c",
         "a\n\nb\n\nc"},
        {"<a href=\"http://x/y\">a<script>http://x/y</script></a>",
         "a"},
        {"<dl><dt>t<dd>d</dl><blockquote>q</blockquote>z",
         "t\nd\n\nq\n\nz"},
    };
    for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

// The Date header in GMime's form in any zone, offsets east and west of UTC
// with half hours among them (POSIX zone texts, so no zone files are needed).
TEST(MimeMessageTest, TheDateIsWrittenInTheLocalZoneAsGMimeWritesIt) {
    // In a POSIX zone text the offset counts westward, the reverse of the header's sign:
    // "IST-5:30" is written +0530 and "NST3:30" -0330.
    struct Case {
        const char* zone;
        const char* date;
    };
    const std::time_t when = 1798952723;  // 2027-01-03 05:05:23 UTC
    const char* saved = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards saved
    // serves only to tell whether TZ was set at all.
    const std::string before = saved ? saved : "";
    for (const Case& c : {Case{"UTC0", "Sun, 03 Jan 2027 05:05:23 +0000"},
                          Case{"IST-5:30", "Sun, 03 Jan 2027 10:35:23 +0530"},
                          Case{"NST3:30", "Sun, 03 Jan 2027 01:35:23 -0330"},
                          Case{"ABC-14", "Sun, 03 Jan 2027 19:05:23 +1400"},
                          Case{"XYZ12", "Sat, 02 Jan 2027 17:05:23 -1200"}}) {
        ::setenv("TZ", c.zone, 1);
        // The loop changes TZ without calling tzset, so the dates match only if MailDate takes up
        // the new zone on each call. Twelve hours west, the date and weekday fall back to Saturday
        // the 2nd.
        EXPECT_EQ(MailDate(when), c.date) << c.zone;
    }
    // The zone belongs to the whole process, so it is put back for the tests that follow; an unset
    // TZ is not the same as an empty one.
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace pellora
