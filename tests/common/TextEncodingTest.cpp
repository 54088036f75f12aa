#include "common/TextEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

// UTF-16LE written straight from UTF-8 (ASCII eight bytes at a time) gives the
// units of the character-by-character conversion, whatever the ASCII runs'
// lengths around other characters, supplementary ones and invalid bytes.
TEST(TextEncodingTest, Utf16LEMatchesTheUnitsForEveryRunLength) {
    const std::string others[] = {"", "é", "€", "😀", "\xFF", "\xE2\x82", "\xC0\xAF"};
    for (std::size_t before = 0; before <= 17; ++before)
        for (std::size_t after : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{9}})
            for (const std::string& other : others) {
                const std::string text = std::string(before, 'a') + other + std::string(after, 'z');
                std::string written = "head";
                AppendUtf16LE(written, text);
                EXPECT_EQ(written, "head" + Utf16LEBytes(Utf8ToUtf16(text))) << before << " " << other << " " << after;
            }
    std::string exact;
    AppendUtf16LE(exact, "AB€");
    EXPECT_EQ(exact, std::string("A\0B\0\xAC\x20", 6));
}

}  // namespace
}  // namespace pellora
