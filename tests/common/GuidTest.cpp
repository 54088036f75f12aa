/*
 * Checks GUID text from both sides: a thousand generated values must have the right form and never
 * repeat, and a table of fixed texts shows which forms the checker takes.
 */
#include "common/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellora {
namespace {

// Random (version 4) GUIDs of the RFC 4122 variant, in braces and capitals,
// each new.
TEST(GuidTest, NewGuidsAreRandomVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string guid = GenerateGUID();
        // Asserted, so that a malformed text ends the test before the indexing below. With the
        // brace at 0, the third group starts at 15 and the fourth at 20.
        ASSERT_TRUE(IsGuidText(guid)) << guid;
        EXPECT_EQ(guid[15], '4') << guid;
        EXPECT_NE(std::string("89AB").find(guid[20]), std::string::npos) << guid;
        EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos) << guid;
        EXPECT_TRUE(seen.insert(guid).second) << guid;
    }
}

TEST(GuidTest, OnlyBracedGuidTextIsAccepted) {
    // Lower case digits pass here, although generated GUIDs are capitals only.
    const std::pair<const char*, bool> cases[] = {
        {"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}", true},
        {"{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}", true},
        {"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0", false},
        {"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F}", false},
        {"{0B1C2D3E-4F50-6172-8394_A5B6C7D8E9F0}", false},
        {"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9G0}", false},
        {"{../../etc/passwd-0000-0000-0000000000}", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsGuidText(text), valid) << text;
}

}  // namespace
}  // namespace pellora
