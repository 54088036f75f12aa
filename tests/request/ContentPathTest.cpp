// The content path end to end: a page served by a real HTTP server on
// loopback, its links rewritten and its images embedded, "@embed("
// directives, and every address a caller may not reach refused.
#include "RequestTestSupport.h"

#include "common/TextTools.h"
#include "server/content/ContentErrors.h"
#include "server/content/ContentFetcher.h"
#include "server/content/Embedding.h"
#include "server/format/FormatErrors.h"
#include "server/request/ContentStage.h"
#include "server/request/RequestErrors.h"
#include "support/HttpServer.h"
#include "support/SmtpServer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pellora::test {
namespace {

// A 1x1 PNG.
const std::string kPng = std::string(
    "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1F\x15\xC4\x89\0\0\0\rIDATx\xDA"
    "c\xF8\xFF\xFF?\0\x05\xFE\x02\xFE\xA7\xD6\xA4\xE8\0\0\0\0IEND\xAE" "B`\x82",
    70);

// Joins a loopback web server with an installation that delivers to a pickup folder. Tests change
// what is served, the settings or the definitions, then send a request and read the mail back.
// GoogleTest builds a new fixture for each test, so the server's request log starts empty every
// time.
class ContentPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The page mixes addresses relative to its folder with one relative to the server's root.
        // Resolved against /dir/page.htm, logo.png becomes /dir/logo.png, while /pics/chart.png
        // keeps its path.
        http.Serve("dir/page.htm", "<h2>Report</h2><img src=\"logo.png\"><a href=\"more.htm\">more</a>"
                                   "<img src=\"/pics/chart.png\">");
        http.Serve("dir/logo.png", kPng);
        http.Serve("pics/chart.png", kPng);
        // Loopback is closed unless it is listed, so without this line no page of the test server
        // could be read.
        UseSettings("AllowedContentHosts=127.0.0.1\r\n");
        Define("embed", "<contentpath><tags img=\"embed\" others=\"absolute\"/></contentpath>");
    }

    // Takes complete setting lines, each with its own line end. The pickup section is written
    // again every time, because mail has to keep arriving as files for the tests to read.
    void UseSettings(const std::string& extra) { install.WriteSettings(SqlSection(extra) + PickupSection()); }

    void Define(const std::string& name, const std::string& xml) const {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a request reads it. It does not create folders: ContentPathDefinitions
        // must already exist in the installation.
        std::ofstream(install.Home() / "ContentPathDefinitions" / (name + ".xml")) << xml;
    }

    SendMailArguments PageRequest(const std::string& path, const std::string& definition = "") const {
        SendMailArguments a = Request("Intro");
        a.MessageFormat = "html";
        a.ContentPath = path;
        a.ContentPathDefinition = definition;
        return a;
    }

    // The single mail picked up, and its HTML.
    MimeNode OnlyMail() const {
        const std::vector<MimeNode> mail = install.PickedUp();
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns one. The empty node below lets the caller go on when
        // no mail came.
        EXPECT_EQ(mail.size(), 1u);
        return mail.empty() ? MimeNode{} : mail[0];
    }

    // Declared before the installation and so destroyed after it: the server outlives everything
    // that might still fetch from it.
    HttpServer http;
    RequestInstallation install;
};

// Picks the leaves that have a Content-ID. The pointers lead into the message, so the caller must
// keep it in a variable: passing a temporary would leave them dangling.
std::vector<const MimeNode*> InlineParts(const MimeNode& message) {
    std::vector<const MimeNode*> parts;
    for (const MimeNode* leaf : message.Leaves())
        if (!leaf->ContentId.empty()) parts.push_back(leaf);
    return parts;
}

TEST_F(ContentPathTest, APageIsJoinedWithItsLinksResolvedAndItsImagesEmbedded) {
    EXPECT_EQ(install.Send(PageRequest(http.Url("/dir/page.htm"), "embed")), ResultList{"Mail sent"});
    const MimeNode mail = OnlyMail();
    const std::string html = BodyText(*BodyPart(mail));
    // The page follows the caller's message in the same body, with a paragraph tag between the
    // two.
    EXPECT_NE(html.find("Intro<p><h2>Report</h2>"), std::string::npos) << html;
    EXPECT_NE(html.find("<a HREF=\"" + http.Url("/dir/more.htm") + "\" >more</a>"), std::string::npos) << html;
    const std::vector<const MimeNode*> images = InlineParts(mail);
    // Both addresses serve the same bytes and still give two parts, so images are told apart by
    // address and not by content.
    ASSERT_EQ(images.size(), 2u) << mail.Structure();
    for (const MimeNode* image : images) {
        const std::string cid(pellora::Trim(image->ContentId, "<>"));
        EXPECT_NE(html.find("<img SRC=\"cid:" + cid + "\" >"), std::string::npos) << cid << " in " << html;
        EXPECT_EQ(image->Body, kPng);
        EXPECT_EQ(cid.substr(cid.size() - 4), ".png");
    }
    EXPECT_TRUE(install.TempLeftovers().empty());
    // is_empty throws when the folder is missing, so this also requires the folder itself to
    // survive the clean-up.
    EXPECT_TRUE(std::filesystem::is_empty(install.Home() / "Temp" / "Images"));
}

TEST_F(ContentPathTest, TheDefinitionsLoginReachesAProtectedPage) {
    http.Serve("secret.html", "<p>for readers</p>");
    Define("login", "<contentpath><path username=\"reader\" password=\"s3cret\"/><tags others=\"absolute\"/>"
                    "</contentpath>");
    // The page is asked for as /secret, without the extension it is served under, and the login
    // comes from the definition, as the request sets none.
    EXPECT_EQ(install.Send(PageRequest(http.Url("/secret"), "login")), ResultList{"Mail sent"});
    EXPECT_NE(BodyText(*BodyPart(OnlyMail())).find("<p>for readers</p>"), std::string::npos);
}

TEST_F(ContentPathTest, AttachPutsThePageIntoTheResultsAttachment) {
    install.RunSql("create table t(v text); insert into t values('row one');");
    Define("attach", "<contentpath><content attach=\"1\"/><tags others=\"absolute\"/></contentpath>");
    SendMailArguments a = PageRequest(http.Url("/dir/page.htm"), "attach");
    a.Query = "select v from t";
    a.AttachResults = true;
    a.AttachmentFormat = "html";
    a.AnsiAttachment = "true";  // single-byte text, read as it is
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const MimeNode mail = OnlyMail();
    // The page moves to the attachment and is not copied: its heading must be gone from the body.
    EXPECT_EQ(BodyText(*BodyPart(mail)).find("Report"), std::string::npos);
    const std::vector<const MimeNode*> parts = AttachmentParts(mail);
    ASSERT_EQ(parts.size(), 1u);
    const std::string& attachment = parts[0]->Body;
    EXPECT_NE(attachment.find("<h2>Report</h2>"), std::string::npos) << attachment;
    EXPECT_NE(attachment.find("row one"), std::string::npos) << attachment;

    // Without a query there is no results attachment to carry the page. The request then fails
    // instead of dropping the page silently.
    a.Query.clear();
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), kErrorContentNotAttached);
    EXPECT_TRUE(failure.Source().ends_with(", t:Process Path")) << failure.Source();
}

TEST_F(ContentPathTest, EmbedDirectivesFetchEachAddressOnce) {
    const std::string logo = http.Url("/dir/logo.png");
    // The directive is written in two cases for the same address, so the test also shows that its
    // name is matched without regard to case.
    SendMailArguments a = Request("<img src=\"@embed(" + logo + ")\"><img src=\"@EMBED(" + logo + ")\">");
    a.MessageFormat = "html";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const MimeNode mail = OnlyMail();
    const std::vector<const MimeNode*> images = InlineParts(mail);
    ASSERT_EQ(images.size(), 1u) << mail.Structure();
    const std::string cid(pellora::Trim(images[0]->ContentId, "<>"));
    const std::string html = BodyText(*BodyPart(mail));
    EXPECT_NE(html.find("<img src=\"cid:" + cid + "\"><img src=\"cid:" + cid + "\">"), std::string::npos) << html;
    // The server's log is the proof: one part in the mail could also come from two fetches merged
    // afterwards.
    EXPECT_EQ(http.Requests(), std::vector<std::string>{"/dir/logo.png"});
}

// The page's images and the body's directives count against one limit.
TEST_F(ContentPathTest, TheLimitOnEmbeddedResourcesCoversTheWholeRequest) {
    // Each share stays below the limit by itself and together they meet it. With a limit of 100,
    // the page would bring 60 images and the body 40 directives. The page repeats a single
    // address, so every occurrence counts; if repeats counted once, the extra directive further
    // down would still fit.
    const std::size_t fromPage = kMaxEmbeddedResources / 2 + 10;
    std::string page;
    for (std::size_t i = 0; i < fromPage; ++i) page += "<img src=\"/pics/chart.png\">";
    http.Serve("dir/many.htm", page);
    std::string directives;
    for (std::size_t i = 0; i < kMaxEmbeddedResources - fromPage; ++i)
        directives += "<p>@embed(" + http.Url("/dir/logo.png?n=" + std::to_string(i)) + ")</p>";
    SendMailArguments a = PageRequest(http.Url("/dir/many.htm"), "embed");
    a.Message = directives;
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});  // exactly the limit

    // The number in the query makes this a new address, one more than the limit allows.
    a.Message += "<p>@embed(" + http.Url("/dir/logo.png?n=last") + ")</p>";
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_NE(failure.Description().find("A request embeds at most " + std::to_string(kMaxEmbeddedResources) +
                                         " resources."),
              std::string::npos)
        << failure.Number() << " " << failure.Description();
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(ContentPathTest, AddressesACallerMayNotReachAreRefused) {
    const std::filesystem::path pages = install.Scratch().Path() / "pages";
    install.Scratch().Write("pages/page.htm", "<p>local page</p>");
    SilentPort silent;
    // Settings replace those of SetUp for the case, and Says is a piece of the description that
    // names what stopped the request.
    struct Case {
        std::string Name;
        std::string Settings;
        std::string Path;
        std::int32_t Number;
        std::string Says;
    };
    const std::string allowPages = "AllowedAttachmentFolders=" + pages.string() + "\r\n";
    const Case cases[] = {
        {"a file outside the open folders", allowPages, "file:///etc/passwd", 50600, "AllowedAttachmentFolders"},
        {"the key file", "AllowedAttachmentFolders=" + install.Home().string() + "\r\n",
         "file://" + (install.Home() / "Pellora.key").string(), 50600, "Pellora.key"},
        {"loopback by default", "", http.Url("/dir/page.htm"), kErrorContentRefused, "AllowedContentHosts"},
        {"a redirect to a closed host", "AllowedContentHosts=localhost\r\n",
         "http://localhost:" + std::to_string(http.Port()) + "/redirect?to=" + http.Url("/dir/page.htm"),
         kErrorContentRefused, "127.0.0.1"},
        {"a page over the limit", "AllowedContentHosts=127.0.0.1\r\nMaxContentBytes=20\r\n", http.Url("/dir/page.htm"),
         kErrorContentTooLarge, "MaxContentBytes"},
        {"a server that never answers", "AllowedContentHosts=127.0.0.1\r\nTimeout=1\r\n",
         "http://127.0.0.1:" + std::to_string(silent.Port()) + "/x", kErrorContentFetch, "could not be fetched"},
        {"another scheme", "", "ftp://example.com/x", kErrorContentRefused, "neither"},
    };
    for (const Case& c : cases) {
        UseSettings(c.Settings);
        const PelloraError failure = FailureOf([&] { install.Send(PageRequest(c.Path)); });
        EXPECT_EQ(failure.Number(), c.Number) << c.Name << ": " << failure.Description();
        EXPECT_TRUE(failure.Source().ends_with(", t:Load Path")) << c.Name << ": " << failure.Source();
        EXPECT_NE(failure.Description().find(c.Says), std::string::npos) << c.Name << ": " << failure.Description();
    }
    // One check after the loop covers all the cases, since a mail from any of them would still be
    // lying in the folder.
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());

    // A file inside an open folder is read.
    UseSettings(allowPages);
    // A plain path without file: in front is accepted too and goes through the same folder check.
    EXPECT_EQ(install.Send(PageRequest(pages.string() + "/page.htm")), ResultList{"Mail sent"});
    EXPECT_NE(BodyText(*BodyPart(OnlyMail())).find("<p>local page</p>"), std::string::npos);
}

TEST_F(ContentPathTest, AnEmbeddedResourceTheRequestMayNotReadIsTheSharedPixel) {
    SendMailArguments a = Request("<img src=\"@embed(file:///etc/passwd)\">");
    a.MessageFormat = "html";
    // Unlike a refused page, a refused embedded resource does not fail the request: the mail goes
    // out with a substitute picture.
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const MimeNode mail = OnlyMail();
    const std::vector<const MimeNode*> images = InlineParts(mail);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(pellora::Trim(images[0]->ContentId, "<>"), "pixel.gif");
    EXPECT_EQ(images[0]->Body.substr(0, 3), "GIF");
    EXPECT_NE(BodyText(*BodyPart(mail)).find("cid:pixel.gif"), std::string::npos);
    // The pixel belongs to the installation and is used by many mails, so it must not be deleted
    // with the temporary files of this one.
    EXPECT_TRUE(std::filesystem::exists(install.Home() / "pixel.gif"));
}

// Only text the caller wrote may ask for a fetch: a value of the database
// that reads like a directive stays text, even beside the same directive
// written by the caller.
TEST_F(ContentPathTest, DirectivesComeOnlyFromTheCallersText) {
    const std::string logo = http.Url("/dir/logo.png");
    const std::string chart = http.Url("/pics/chart.png");
    // The first value names an address that nobody else asks for, so a fetch of it would show in
    // the log. The second repeats the caller's own address in other letters, so replacing
    // directives across the finished HTML would change it and be noticed.
    install.RunSql("create table notes(note text); insert into notes values('great @embed(" + chart +
                   ") thanks'), ('also @EMBED(" + logo + ")');");
    http.Serve("pics/back.png", kPng);
    const std::string back = http.Url("/pics/back.png");
    // The stylesheet is a file of the installation and not a database value, so its directive is
    // carried out like the caller's.
    std::ofstream(install.Home() / "HTMLStylesheets" / "branded.css") << "body { background: url(@embed(" << back
                                                                      << ")) }\r\n";
    SendMailArguments a = Request("<img src=\"@embed(" + logo + ")\">{Query1}");
    a.MessageFormat = "html";
    a.Query = "select note from notes";
    a.Stylesheet = "branded";
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
    const MimeNode mail = OnlyMail();
    const std::vector<const MimeNode*> images = InlineParts(mail);
    // Two parts: the caller's logo first, then the stylesheet's background. The indexes below
    // depend on this order.
    ASSERT_EQ(images.size(), 2u) << mail.Structure();
    const std::string html = BodyText(*BodyPart(mail));
    EXPECT_NE(html.find("<img src=\"cid:" + std::string(pellora::Trim(images[0]->ContentId, "<>")) + "\">"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("url(cid:" + std::string(pellora::Trim(images[1]->ContentId, "<>")) + ")"), std::string::npos)
        << html;
    EXPECT_NE(html.find("great @embed(" + chart + ") thanks"), std::string::npos) << html;
    EXPECT_NE(html.find("also @EMBED(" + logo + ")"), std::string::npos) << html;
    // Chart.png is missing from the log, so the address from the database was not merely left out
    // of the mail but never fetched.
    EXPECT_EQ(http.Requests(), (std::vector<std::string>{"/dir/logo.png", "/pics/back.png"}));
}

// A refused address is judged before a socket exists for it: a listener
// there never sees a connection, and an open port answers as a closed one.
TEST_F(ContentPathTest, ARefusedAddressIsNeverConnectedTo) {
    // Empty settings close loopback again, undoing the entry made by SetUp.
    UseSettings("");
    SilentPort listening;
    RefusingPort closed;
    for (const int port : {listening.Port(), closed.Port()}) {
        const PelloraError failure =
            FailureOf([&] { install.Send(PageRequest("http://127.0.0.1:" + std::to_string(port) + "/x")); });
        // Both ports must give the same number. Had the listening one been tried, the request
        // would have ended in kErrorContentFetch after a time-out, and the difference would tell a
        // caller which ports are open.
        EXPECT_EQ(failure.Number(), kErrorContentRefused) << port << ": " << failure.Description();
        EXPECT_NE(failure.Description().find("AllowedContentHosts"), std::string::npos) << failure.Description();
    }
    EXPECT_FALSE(listening.Knocked());
}

// Fetched bytes draw on the message's budget: many small resources cannot
// add up past MaxMessageBytes.
TEST_F(ContentPathTest, EmbeddedBytesCountAgainstMaxMessageBytes) {
    // The 70 bytes of the PNG and the padding make 1070 bytes. Three of them are 3210 and four are
    // 4280, so a budget of 4000 is used up by the fourth at the latest.
    http.Serve("big.png", kPng + std::string(1000, 'x'));
    std::string directives;
    // The differing query makes five addresses, otherwise a single fetch would serve all of them.
    for (int i = 0; i < 5; ++i) directives += "<img src=\"@embed(" + http.Url("/big.png?n=" + std::to_string(i)) + ")\">";
    SendMailArguments a = Request(directives);
    a.MessageFormat = "html";
    UseSettings("AllowedContentHosts=127.0.0.1\r\nMaxMessageBytes=4000\r\n");
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), kErrorMessageTooLarge) << failure.Description();
    EXPECT_NE(failure.Description().find("MaxMessageBytes"), std::string::npos) << failure.Description();
    EXPECT_TRUE(failure.Source().ends_with(", t:Message HTML,CSS")) << failure.Source();
    // The fifth resource is not asked for: the budget is checked while fetching and not after
    // everything has arrived.
    EXPECT_LE(http.Requests().size(), 4u);
    EXPECT_TRUE(install.PickedUp().empty());
    EXPECT_TRUE(install.TempLeftovers().empty());

    // Zero lifts both limits, and the same request that failed above now goes out.
    UseSettings("AllowedContentHosts=127.0.0.1\r\nMaxMessageBytes=0\r\nMaxContentBytes=0\r\n");
    EXPECT_EQ(install.Send(a), ResultList{"Mail sent"});
}

// The content path's settings are read by its own steps, and read like the
// other limits: 0 is no limit.
TEST_F(ContentPathTest, ContentSettingsFailUnderTheStepThatFetches) {
    struct Case {
        std::string Settings;
        std::string Message;
        std::string Step;
    };
    // The same bad value is reported by whichever step needs it first. "Intro" has nothing to
    // fetch, so the page load fails; with an image in the message, and a definition that embeds
    // images, the body's own step fails before it.
    const Case cases[] = {
        {"AllowedContentHosts=a b\r\n", "Intro", "Load Path"},
        {"AllowedContentHosts=127.0.0.1\r\nMaxContentBytes=lots\r\n", "Intro", "Load Path"},
        {"AllowedContentHosts=127.0.0.1\r\nMaxContentBytes=lots\r\n", "<img src=\"logo.png\">", "Process HTML body"},
    };
    for (const Case& c : cases) {
        UseSettings(c.Settings);
        SendMailArguments a = PageRequest(http.Url("/dir/page.htm"), "embed");
        a.Message = c.Message;
        const PelloraError failure = FailureOf([&] { install.Send(a); });
        EXPECT_TRUE(failure.Source().ends_with(", t:" + c.Step)) << c.Settings << ": " << failure.Source();
    }
    UseSettings("AllowedContentHosts=127.0.0.1\r\nMaxContentBytes=0\r\n");
    EXPECT_EQ(install.Send(PageRequest(http.Url("/dir/page.htm"))), ResultList{"Mail sent"});
}

// All of a request's fetches share one deadline: once it has passed, no
// further fetch starts.
TEST(ContentFetcherTest, APassedDeadlineStopsTheNextFetchBeforeItConnects) {
    HttpServer http;
    http.Serve("x.txt", "x");
    ContentLimits limits;
    limits.TimeoutSeconds = 2;
    // A deadline already one millisecond old makes the outcome independent of the machine's speed,
    // with no waiting in the test.
    limits.Deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    // The host is allowed and the file check passes every path through unchanged, so the deadline
    // is the only thing left that can stop the fetch.
    const ContentFetcher fetcher(ContentHosts("127.0.0.1"), [](const std::string& path) { return path; }, limits);
    const PelloraError failure = FailureOf([&] { fetcher.Get(http.Url("/x.txt")); });
    EXPECT_EQ(failure.Number(), kErrorContentFetch);
    // The description quotes the configured 2 seconds, not the time that really passed.
    EXPECT_NE(failure.Description().find("time-out of 2 seconds"), std::string::npos) << failure.Description();
    EXPECT_TRUE(http.Requests().empty());
}

TEST(PrepareContentPathTest, GivesEveryFormAScheme) {
    struct Case {
        std::string Path;
        std::string Address;
    };
    const Case cases[] = {
        {"C:\\pages\\a.htm", "http://C:/pages/a.htm"},
        {"\\\\server\\share\\a.htm", "file:////server/share/a.htm"},
        {"/srv/pages/a.htm", "file:///srv/pages/a.htm"},
        {"  HTTPS://host/a.htm ", "HTTPS://host/a.htm"},
        {"host/a.htm", "http://host/a.htm"},
        {"ftp://host/a.htm", "ftp://host/a.htm"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrepareContentPath(c.Path), c.Address) << c.Path;
}

}  // namespace
}  // namespace pellora::test
