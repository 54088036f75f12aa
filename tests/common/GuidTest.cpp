#include "common/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellora {
namespace {

// A new GUID is a random one in the usual text form: version 4, the RFC 4122
// variant, and never the same twice.
TEST(GuidTest, NewOnesAreRandomVersionFourInTheUsualForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = GenerateGUID();
        ASSERT_TRUE(IsGuidText(guid)) << guid;
        EXPECT_EQ(guid[15], '4') << guid;
        EXPECT_NE(std::string("89AB").find(guid[20]), std::string::npos) << guid;
        EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GuidTest, TextFormIsChecked) {
    EXPECT_TRUE(IsGuidText("{6B2D3E4F-5061-7283-94A5-B6C7D8E9F0A1}"));
    for (const char* bad : {"6B2D3E4F-5061-7283-94A5-B6C7D8E9F0A1", "{6B2D3E4F-5061-7283-94A5-B6C7D8E9F0A}",
                            "{6B2D3E4F+5061-7283-94A5-B6C7D8E9F0A1}", "{6B2D3E4G-5061-7283-94A5-B6C7D8E9F0A1}"})
        EXPECT_FALSE(IsGuidText(bad)) << bad;
}

}  // namespace
}  // namespace pellora
