// The plain-text alternative against a corpus of recorded conversions:
// tests/mail/html-text holds NAME.html and the text it must give, NAME.txt
// (exactly, no line end added). The inputs are the cases of MailTextTest,
// the benches' grids, bodies the product writes (a stylesheet-wrapped
// request with a chart and grids, digests) and hand-written broken markup.
#include "server/mail/HtmlToText.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(PELLORA_SOURCE_DIR) / "tests" / "mail" / "html-text";

std::vector<fs::path> CorpusInputs() {
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& entry : fs::directory_iterator(kCorpus))
        if (entry.path().extension() == ".html") inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(HtmlToTextCorpusTest, EveryInputGivesItsRecordedText) {
    const std::vector<fs::path> inputs = CorpusInputs();
    ASSERT_GE(inputs.size(), 100u) << kCorpus;
    for (const fs::path& input : inputs) {
        fs::path expected = input;
        expected.replace_extension(".txt");
        ASSERT_TRUE(fs::exists(expected)) << expected;
        EXPECT_EQ(HtmlToText(test::ReadFile(input)), test::ReadFile(expected)) << input.filename();
    }
}

std::string ConvertInPieces(std::string_view html, std::size_t piece) {
    std::string text;
    HtmlTextConverter converter([&text](std::string_view settled) { text += settled; });
    for (std::size_t at = 0; at < html.size(); at += piece) converter.Feed(html.substr(at, piece));
    converter.Finish();
    return text;
}

// Cut anywhere (inside tags, references, UTF-8 sequences, "</script"), the
// body gives the same text.
TEST(HtmlToTextCorpusTest, TheTextIsTheSameHoweverTheBodyIsCut) {
    for (const fs::path& input : CorpusInputs()) {
        fs::path expected = input;
        expected.replace_extension(".txt");
        const std::string html = test::ReadFile(input);
        const std::string text = test::ReadFile(expected);
        for (const std::size_t piece : {1, 2, 3, 7, 64, 1000})
            ASSERT_EQ(ConvertInPieces(html, piece), text) << input.filename() << " in pieces of " << piece;
    }
}

// Settled lines reach the sink while the body still comes, so a long body
// is never held as text.
TEST(HtmlToTextCorpusTest, SettledTextReachesTheSinkBeforeTheEnd) {
    std::string text;
    HtmlTextConverter converter([&text](std::string_view settled) { text += settled; });
    const std::string row = "<tr><td>a &amp; b</td><td>2</td></tr>\r\n";
    std::size_t fed = 0;
    converter.Feed("<table>");
    while (text.empty() && fed < (8u << 20)) {
        converter.Feed(row);
        fed += row.size();
    }
    EXPECT_FALSE(text.empty());
    EXPECT_LT(fed, 1u << 20);
    converter.Feed("</table><p>after\n\n</p>");
    converter.Finish();
    EXPECT_TRUE(text.starts_with("a & b\t2\na & b\t2\n")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("a & b\t2\n\nafter"));
}

// Past kMaxOpenElements a start tag is left out and its text kept; empty
// elements still count.
TEST(HtmlToTextCorpusTest, StartTagsPastTheNestingLimitAreLeftOut) {
    const std::size_t limit = HtmlMarkupReader::kMaxOpenElements;
    auto nested = [](std::size_t depth, const std::string& inner) {
        std::string html = "x";
        for (std::size_t i = 0; i < depth; ++i) html += "<span>";
        return html + inner;
    };
    // html, body and the paragraph "x" implies are open too.
    EXPECT_EQ(HtmlToText(nested(limit - 4, "<p>para")), "x\n\npara");
    EXPECT_EQ(HtmlToText(nested(limit - 3, "<p>para")), "xpara");
    EXPECT_EQ(HtmlToText(nested(limit, "<p>a<br>b<img alt=c>")), "xa\nbc");
    EXPECT_EQ(HtmlToText(nested(limit - 3, "<a href=\"http://e.com/\">l</a>") + "</span>"), "xl");
}

// A tag is read within kMaxTagBytes: a longer one counts as ended there and
// the rest of it is dropped, whole or cut into pieces.
TEST(HtmlToTextCorpusTest, ATagPastItsLimitEndsThere) {
    const std::size_t limit = HtmlMarkupReader::kMaxTagBytes;
    const std::string prefix = "<img alt=\"";
    const std::string longTag = prefix + std::string(limit, 'a') + "\">after";
    const std::string expected = std::string(limit - prefix.size(), 'a') + "after";
    EXPECT_EQ(HtmlToText(longTag), expected);
    EXPECT_EQ(ConvertInPieces(longTag, 4096), expected);
    const std::string fits = prefix + std::string(limit - prefix.size() - 2, 'b') + "\">after";
    EXPECT_EQ(HtmlToText(fits), std::string(limit - prefix.size() - 2, 'b') + "after");
    EXPECT_EQ(ConvertInPieces(fits, 4096), HtmlToText(fits));
    const std::string longEnd = "<p>in</p" + std::string(limit, ' ') + "x>out";
    EXPECT_EQ(ConvertInPieces(longEnd, 4096), "in\n\nout");
}

}  // namespace
}  // namespace pellora
