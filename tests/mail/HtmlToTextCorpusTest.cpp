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

}  // namespace
}  // namespace pellora
