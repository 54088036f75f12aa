// The pattern helpers over PCRE2: first match only, groups, replacement
// references, the error text of a bad pattern, and the engine's limits.
#include "common/Error.h"
#include "common/Patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

TEST(PatternsTest, CapturesTheFirstMatch) {
    struct Case {
        std::string Pattern;
        std::string Text;
        int Index;
        PatternOptions Options;
        std::string Capture;
    };
    const Case cases[] = {
        {"(.*?)/[^/]*?$", "http://host/dir/page.htm", 1, {false, true}, "http://host/dir"},
        {"(.*?)/[^/]*?$", "file://", 1, {false, true}, "file:/"},
        {"^(.*?//.*?)(/|$)", "http://host/dir/page.htm", 1, {false, true}, "http://host"},
        {"^(.*?//.*?)(/|$)", "file://", 1, {false, true}, "file://"},
        {"\\s*src\\s*=\\s*([\"'])(.*?)\\1", "img src='a\"b.gif' x", 2, {false, true}, "a\"b.gif"},
        {"(a)(b)?", "ac", 2, {}, ""},      // a group that took no part
        {"(a)", "xyz", 1, {}, ""},         // no match
        {"(a)", "a", 3, {}, ""},           // fewer groups
        {"^b", "a\nb", 0, {true, false}, ""},
        {"^(b)", "a\nb", 1, {true, false}, "b"},
        {"^(b)", "a\nb", 1, {false, false}, ""},
        {"(B)", "abc", 1, {false, false}, ""},
        {"(B)", "abc", 1, {false, true}, "b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetCapture(c.Pattern, c.Text, c.Index, c.Options), c.Capture) << c.Pattern << " on " << c.Text;
    // \W and \d are ASCII, as the tag names of HTML need.
    EXPECT_TRUE(IsMatch("[\\W\\d]", "h1"));
    EXPECT_TRUE(IsMatch("[\\W\\d]", "/a"));
    EXPECT_TRUE(IsMatch("[\\W\\d]", "\xC3\xA9"));
    EXPECT_FALSE(IsMatch("[\\W\\d]", "img_x"));
}

TEST(PatternsTest, ReplacesTheFirstMatchWithGroupReferences) {
    EXPECT_EQ(ReplacePattern("(\\w+)@(\\w+)", "ann@corp and bob@corp", "$2:$1 [$&] $$ $0 $"),
              "corp:ann [ann@corp] $$ $0 $ and bob@corp");
    EXPECT_EQ(ReplacePattern("x", "abc", "y"), "abc");
    const std::optional<PatternMatch> match = FindPattern("b+", "abbbc");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->Offset, 1u);
    EXPECT_EQ(match->Length, 3u);
}

TEST(PatternsTest, ABadPatternOrARunawayMatchFailsWithTheHelpersText) {
    try {
        GetCapture("(unbalanced", "text", 1);
        FAIL() << "no failure";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, GetCapture");
        EXPECT_EQ(e.Description().rfind("Error in regex. Note, this feature requires IE 5.5 or later installed on "
                                        "the server. Error: ",
                                        0),
                  0u)
            << e.Description();
        EXPECT_NE(e.Number(), 0);
    }
    // Catastrophic backtracking ends at the engine's limit instead of holding the worker.
    const std::string text(40, 'a');
    try {
        IsMatch("(a+)+$", text + "!");
        FAIL() << "no failure";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, IsMatch");
        EXPECT_NE(e.Description().find("limit"), std::string::npos) << e.Description();
    }
}

TEST(PatternsTest, TheLimitBoundsTheWholeSearchNotEachStartingPoint) {
    // Every stretch stays below the engine's limit for one starting point;
    // together they would hold the worker for minutes.
    std::string text;
    for (int stretch = 0; stretch < 60; ++stretch) text += std::string(21, 'a') + "!";
    try {
        IsMatch("(a+)+$", text);
        FAIL() << "no failure";
    } catch (const PelloraError& e) {
        EXPECT_NE(e.Description().find("limit"), std::string::npos) << e.Description();
    }
}

}  // namespace
}  // namespace pellora
