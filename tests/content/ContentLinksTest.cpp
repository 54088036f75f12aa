// Link rewriting byte for byte, the hosts a content path may reach, and the
// text of a fetched page.
#include "server/content/ContentErrors.h"
#include "server/content/ContentHosts.h"
#include "server/content/ContentLinks.h"
#include "server/content/PageText.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace pellora {
namespace {

// Pins down three steps in handling outside content: rewriting the links of an HTML page, deciding
// which hosts may be reached, and turning a page's bytes into UTF-8 text. The link tests build a
// small definition from attribute text, pass it to RewriteLinks with the HTML and compare the
// whole result; their embed callback either fails the test or records what it was given. The host
// tests try the address classification alone first, then ContentHosts with a blank and with a
// filled list.
pugi::xml_document Definition(const std::string& tags) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(("<contentpath><tags " + tags + "/></contentpath>").c_str()));
    return document;
}

TEST(ContentLinksTest, RewritesEveryHandledLinkInTheNormalForm) {
    struct Case {
        std::string Name;
        std::string Tags;
        std::string Html;
        std::string Rewritten;
    };
    const std::string page = "http://host/dir/page.htm";
    // The normal form is the attribute name in capitals, the value in double quotes, then one
    // blank; that blank is added to the one already there, hence two before WIDTH. Single quotes
    // stay only where the value itself holds a double quote. After a base tag a relative anchor is
    // left to the browser, while an image still becomes absolute. The last case sets no rule at
    // all and its links become absolute too.
    const Case cases[] = {
        {"relative, quoted", "others=\"absolute\"", "<img src=\"logo.gif\">",
         "<img SRC=\"http://host/dir/logo.gif\" >"},
        {"rooted, single quotes", "others=\"absolute\"", "<img src='/i/x.gif'>", "<img SRC=\"http://host/i/x.gif\" >"},
        {"fragment, unquoted", "others=\"absolute\"", "<a href=#top>Top</a>", "<a HREF=\"#top\" >Top</a>"},
        {"mailto and javascript", "others=\"absolute\"",
         "<a href=\"mailto:x@example.com\">m</a><a href='javascript:go()'>j</a>",
         "<a HREF=\"mailto:x@example.com\" >m</a><a HREF=\"javascript:go()\" >j</a>"},
        {"after a base tag", "others=\"absolute\"",
         "<base href=\"http://other/\"><a href=\"x.htm\">x</a><img src=\"y.gif\">",
         "<base HREF=\"http://other/\" ><a HREF=\"x.htm\" >x</a><img SRC=\"http://host/dir/y.gif\" >"},
        {"capitals, unquoted, then WIDTH", "others=\"absolute\"", "<IMG SRC=pic.gif WIDTH=10>",
         "<IMG SRC=\"http://host/dir/pic.gif\"  WIDTH=10>"},
        {"value holding a double quote", "others=\"none\"", "<img src='a\"b.gif'>", "<img SRC='a\"b.gif' >"},
        {"https and data stay", "others=\"absolute\"", "<img src=\"https://host/x.gif\"><img src=\"data:image/gif;base64,R0\">",
         "<img SRC=\"https://host/x.gif\" ><img SRC=\"data:image/gif;base64,R0\" >"},
        {"merge field", "others=\"absolute\"", "<img src=\"{Photo}\">", "<img SRC=\"{Photo}\" >"},
        {"rule per tag; others none", "img=\"absolute\" others=\"none\"", "<img src=a.gif><a href=b.htm>b</a>",
         "<img SRC=\"http://host/dir/a.gif\" ><a HREF=\"b.htm\" >b</a>"},
        {"closing tags, comments, h1 untouched", "others=\"absolute\"",
         "text <!-- src=\"c.gif\" --><h1 src=\"h.gif\">t</h1>", "text <!-- src=\"c.gif\" --><h1 src=\"h.gif\">t</h1>"},
        {"folder and base from the definition", "contentfolder=\"http://cdn/f\" contentbaseurl=\"http://cdn\"",
         "<img src=\"a.gif\"><img src=\"/b.gif\">", "<img SRC=\"http://cdn/f/a.gif\" ><img SRC=\"http://cdn/b.gif\" >"},
    };
    const LinkDelimiters delimiters{"{", "}"};
    const EmbedLink noEmbed = [](const std::string&, const std::string&, const std::string&) -> std::string {
        // ADD_FAILURE records the failure and goes on, so the lambda still has to return a string.
        ADD_FAILURE() << "nothing is embedded here";
        return {};
    };
    for (const Case& c : cases) {
        const pugi::xml_document definition = Definition(c.Tags);
        EXPECT_EQ(RewriteLinks(c.Html, definition, page, delimiters, noEmbed), c.Rewritten) << c.Name;
    }
}

TEST(ContentLinksTest, EmbedRuleHandsEachLinkOverInOrder) {
    const pugi::xml_document definition = Definition("img=\"embed\" others=\"none\"");
    std::vector<std::string> asked;
    // The number in each cid is the count after the push, so the first link gets cid:1 and the
    // second cid:2.
    const EmbedLink embed = [&](const std::string& link, const std::string& folder, const std::string& base) {
        asked.push_back(link + " " + folder + " " + base);
        return "cid:" + std::to_string(asked.size());
    };
    EXPECT_EQ(RewriteLinks("<img src=a.gif><img src=\"b.png\"><a href=c.htm>c</a>", definition,
                           "http://host/dir/page.htm", {}, embed),
              "<img SRC=\"cid:1\" ><img SRC=\"cid:2\" ><a HREF=\"c.htm\" >c</a>");
    // The callback gets the link as the page wrote it, not resolved, with the folder and base
    // beside it. The anchor is missing because it falls under others="none".
    EXPECT_EQ(asked, (std::vector<std::string>{"a.gif http://host/dir http://host", "b.png http://host/dir http://host"}));
}

TEST(ContentLinksTest, ResolveLinkKeepsWhatItMustNotTouch) {
    const LinkDelimiters merge{"[[", "]]"};
    struct Case {
        std::string Link;
        std::string Resolved;
    };
    const Case cases[] = {
        {"x.gif", "http://h/d/x.gif"},
        {"../x.gif", "http://h/d/../x.gif"},
        {"/x.gif", "http://h/x.gif"},
        {"about:blank#top", "http://h/d/#top"},
        {"about:x.htm", "http://h/d/x.htm"},
        {"FILE:///tmp/x", "FILE:///tmp/x"},
        {"CID:logo", "CID:logo"},
        {"[[Photo]]", "[[Photo]]"},
        {"[[Photo", "http://h/d/[[Photo"},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveLink(c.Link, "http://h/d", "http://h", merge), c.Resolved) << c.Link;
    EXPECT_EQ(ResolveLink("", "http://h/d", "http://h", {}), "");
}

// The classification alone, as a table: no traffic goes to any of these.
TEST(ContentHostsTest, BlankOpensGlobalUnicastAddressesOnly) {
    // An IPv6 address that carries an IPv4 one is judged by the inner address: 2002:a9fe:a9fe::1
    // and 64:ff9b::a9fe:a9fe both hold 169.254.169.254. Text that is no full address is closed as
    // well, and so are 4000::1 and 8000::1, which lie outside 2000::/3.
    const char* closed[] = {
        "0.0.0.0", "0.1.2.3", "10.0.0.1", "10.255.255.255", "100.64.0.1", "100.100.100.200", "127.0.0.1",
        "127.1.2.3", "169.254.169.254", "172.16.0.1", "172.31.255.254", "192.0.0.170", "192.0.2.1",
        "192.88.99.1", "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.100.7", "203.0.113.9",
        "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
        "::", "::1", "fe80::1", "fec0::1", "fc00::1", "fd00:ec2::254", "fd12:3456::1", "ff02::1", "ff0e::1",
        "100::1", "2001::1", "2001:0:4136:e378::1", "2001:db8::1", "3fff::1", "64:ff9b:1::1",
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::ffff:192.168.0.1", "::10.0.0.1",
        "::127.0.0.1", "64:ff9b::10.0.0.1", "64:ff9b::a9fe:a9fe", "2002:a00:1::1", "2002:7f00:1::",
        "2002:a9fe:a9fe::1", "[::1]", "not an address", "", "1.2.3", "4000::1", "8000::1"};
    for (const char* address : closed) EXPECT_FALSE(IsGlobalUnicastAddress(address)) << address;
    const char* open[] = {"93.184.216.34", "8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.1", "172.15.0.1",
                          "172.32.0.1", "192.167.1.1", "198.17.0.1", "198.20.0.1", "223.255.255.254",
                          "2606:4700:4700::1111", "2a00:1450:4001::1", "::ffff:93.184.216.34",
                          "64:ff9b::93.184.216.34", "2002:5db8:d822::1", "[2606:4700::1]"};
    for (const char* address : open) EXPECT_TRUE(IsGlobalUnicastAddress(address)) << address;

    const ContentHosts blank("");
    EXPECT_FALSE(blank.Allows("metadata", "169.254.169.254"));
    EXPECT_FALSE(blank.Allows("intranet", "10.1.2.3"));
    EXPECT_TRUE(blank.Allows("example.com", "93.184.216.34"));

    const ContentHosts listed("intranet.example, 10.0.0.0/8 , 2001:db8::/32, 127.0.0.1");
    EXPECT_TRUE(listed.Allows("INTRANET.example", "192.0.2.7"));
    EXPECT_TRUE(listed.Allows("other", "10.200.0.1"));
    EXPECT_TRUE(listed.Allows("other", "2001:db8:1::5"));
    EXPECT_TRUE(listed.Allows("localhost", "127.0.0.1"));
    EXPECT_FALSE(listed.Allows("other", "11.0.0.1"));
    EXPECT_FALSE(listed.Allows("other", "127.0.0.2"));
    EXPECT_FALSE(listed.Allows("other", "not an address"));

    // A malformed entry fails in the constructor, not at the first lookup, and the message quotes
    // it. 33 is out of range because an IPv4 prefix has at most 32 bits.
    for (const char* bad : {"10.0.0.0/33", "a b", "http://x", "10.0.0.0/x"}) {
        try {
            ContentHosts hosts(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorContentRefused) << bad;
            EXPECT_NE(e.Description().find(bad), std::string::npos) << e.Description();
        }
    }
}

TEST(PageTextTest, DecodesByTheDeclaredCharsetThenUtf8ThenWindows1252) {
    struct Case {
        std::string Name;
        std::string Bytes;
        std::string ContentType;
        std::string Text;
    };
    // A byte-order mark settles the encoding and is dropped from the text. Without one or a
    // declared charset, bytes that are valid UTF-8 are kept; a lone E9 is not valid, so that page
    // is read as Windows-1252. An unknown charset name counts as none. The UTF-16 sample gives its
    // length, 6, because it holds zero bytes that would otherwise end the string early.
    const Case cases[] = {
        {"UTF-8 undeclared", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"Windows-1252 undeclared", "caf\xE9 \x80", "", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"header charset", "caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"meta charset", "<meta charset=\"koi8-r\">\xC1", "text/html", "<meta charset=\"koi8-r\">\xD0\xB0"},
        {"byte-order mark", "\xEF\xBB\xBFok", "", "ok"},
        {"UTF-16 with its mark", std::string("\xFF\xFEo\0k\0", 6), "", "ok"},
        {"unknown charset", "caf\xC3\xA9", "text/html; charset=x-unknown", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(PageText(c.Bytes, c.ContentType), c.Text) << c.Name;
    EXPECT_EQ(BytesToText("\x41\xE9"), "A\xC3\xA9");
}

}  // namespace
}  // namespace pellora
