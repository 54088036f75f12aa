// A body with spooled pieces is encoded piece by piece beside them: its text
// parts must carry exactly the bytes the same body gives whole, whatever the
// transfer encoding, and wherever the pieces (and the spool's reads) cut a
// line end, a character or a "From " line.
#include "common/Error.h"
#include "common/SpooledText.h"
#include "server/mail/MailErrors.h"
#include "server/mail/MimeMessage.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace pellora {
namespace {

// The header that names the encoding and the content of the part that
// `contentType` starts, as rendered.
std::string RenderedPart(const std::string& message, const std::string& contentType) {
    const std::size_t type = message.find("Content-Type: " + contentType);
    if (type == std::string::npos) return "no " + contentType;
    const std::size_t encoding = message.find("Content-Transfer-Encoding:", type);
    const std::size_t start = message.find("\r\n\r\n", type);
    const std::size_t end = message.find("\r\n--", start);
    const std::string header =
        encoding < start ? message.substr(encoding, message.find("\r\n", encoding) - encoding) : "7bit";
    return header + "|" + message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::shared_ptr<const SpooledText> Spooled(const std::filesystem::path& folder, const std::string& unit) {
    auto text = std::make_shared<SpooledText>(folder);
    // Past both limits: the piece spools, and so does the message it makes.
    const std::uint64_t past = std::max(SpooledText::kSpoolAboveBytes, MimeMessage::kStreamAboveBytes);
    while (text->Size() <= past) text->Append(unit);
    text->Finish();
    return text;
}

TEST(SpooledBodyMimeTest, TextPartsHoldTheBytesOfTheWholeBody) {
    const test::TempFolder scratch;
    struct Case {
        const char* Name;
        std::string Unit;  // repeated past the spool limit
        std::string Encoding;
    };
    const Case cases[] = {
        {"separated values", "\"1\",\"apple <&>\",\"2027-01-03\"\r\n", "7bit"},
        {"a few accents and blanks that end lines", "\"caf\xC3\xA9\",\"x\" \t\r\nplain line of text  \r\n",
         "quoted-printable"},
        {"mostly accents, characters cut by the reads", "\xC3\xA9\xC3\xA9\xC3\xA9\n", "base64"},
        {"From lines, long lines, bare CR", "From here\r" + std::string(1200, 'w') + "\r\nFrom\r\n", "quoted-printable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A CR LF cut between pieces, and text on both sides of the spooled one.
        TextPieces pieces("Top of the report\r");
        pieces.Append("\n");
        pieces.Append(Spooled(scratch.Path(), c.Unit));
        pieces.Append("\r\nend \r");
        ASSERT_TRUE(pieces.Spooled());
        const std::string whole = pieces.Whole();
        for (const bool html : {false, true}) {
            SCOPED_TRACE(html ? "html" : "text");
            MimeMessage held;
            MimeMessage spooled;
            held.SetSender({"", "from@example.com"});
            spooled.SetSender({"", "from@example.com"});
            if (html) {
                held.SetHtmlBody(whole);
                spooled.SetHtmlBody(pieces);
            } else {
                held.SetTextBody(whole);
                spooled.SetTextBody(pieces);
            }
            EXPECT_TRUE(spooled.Streams());
            const std::string expected = held.Render({{"", "to@example.com"}});
            const std::string rendered = spooled.Render({{"", "to@example.com"}});
            for (const char* type : {"text/plain", "text/html"}) {
                if (!html && std::string(type) == "text/html") continue;
                EXPECT_EQ(RenderedPart(rendered, type), RenderedPart(expected, type)) << type;
            }
            if (!html) {
                const std::string part = RenderedPart(rendered, "text/plain");
                EXPECT_NE(part.substr(0, part.find('|')).find(c.Encoding), std::string::npos) << part.substr(0, 80);
            }
            // Rendered again (once per recipient), the part reads its spool from the start.
            EXPECT_EQ(RenderedPart(spooled.Render({{"", "to@example.com"}}), "text/plain"),
                      RenderedPart(expected, "text/plain"));
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.Path()));
}

TEST(SpooledBodyMimeTest, PiecesPlacedTwiceAndStreamedMessages) {
    const test::TempFolder scratch;
    const auto spooled = Spooled(scratch.Path(), "<tr><td class='x'>caf\xC3\xA9 12</td></tr>\n");
    TextPieces pieces("<style>p {}</style><div class='PLRContent'>");
    pieces.Append(SpooledText::Held("<table>first</table>"));
    pieces.Append("<p>");
    pieces.Append(spooled);
    pieces.Append("</p>again");
    pieces.Append(spooled);
    pieces.Append("</div>");
    const std::string whole = pieces.Whole();
    MimeMessage held;
    MimeMessage spooledMessage;
    held.SetSender({"", "from@example.com"});
    spooledMessage.SetSender({"", "from@example.com"});
    held.SetHtmlBody(whole);
    spooledMessage.SetHtmlBody(pieces);
    const auto text = [&](const MimeMessage& m) {
        std::string out;
        m.ForTransport({{"", "to@example.com"}}).WriteTo([&out](std::string_view p) { out.append(p); });
        return out;
    };
    const std::string expected = text(held);
    const std::string rendered = text(spooledMessage);
    for (const char* type : {"text/plain", "text/html"})
        EXPECT_TRUE(RenderedPart(rendered, type) == RenderedPart(expected, type)) << type;
}

TEST(SpooledBodyMimeTest, InvalidUtf8InASpooledPieceIsRefused) {
    const test::TempFolder scratch;
    TextPieces pieces("fine ");
    pieces.Append(Spooled(scratch.Path(), "row\r\n\xC3"));  // a cut character at every row
    MimeMessage message;
    try {
        message.SetTextBody(pieces);
        ADD_FAILURE() << "accepted";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kMailInvalidHeaderText);
        EXPECT_NE(e.Description().find("not valid UTF-8"), std::string::npos) << e.Description();
    }
}

}  // namespace
}  // namespace pellora
