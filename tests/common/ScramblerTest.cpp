/*
 * Checks the scrambling of stored passwords: the text is combined with a stream derived from the
 * key, then written in printable characters, and decrypting undoes both steps. EncodeText and
 * DecodeText are the printable step alone, tested apart from the key. Failures arrive as
 * PelloraError with a number and a source.
 */
#include "common/Error.h"
#include "common/Scrambler.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

// The fixed scrambled text expected further down holds for this key only.
constexpr const char* kKey = "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";

TEST(ScramblerTest, FiveCharacterPasswordIsStoredAsSevenAndReadBack) {
    const std::string scrambled = EncryptString("abcde", kKey);
    // Five bytes make two groups of up to three, each adding one character: 5 + 2 = 7.
    EXPECT_EQ(scrambled.size(), 7u);
    EXPECT_NE(scrambled.substr(0, 5), "abcde");
    EXPECT_EQ(DecryptString(scrambled, kKey), "abcde");
}

TEST(ScramblerTest, EmptyPasswordIsEmpty) {
    EXPECT_EQ(EncryptString("", kKey), "");
    EXPECT_EQ(DecryptString("", kKey), "");
}

TEST(ScramblerTest, EncodedLengthIsBytesPlusOneCharacterPerGroup) {
    for (std::size_t n = 0; n <= 13; ++n) {
        const std::string bytes(n, '\xC7');
        const std::string encoded = EncodeText(bytes);
        // Rounded up division counts the groups: 3 bytes give 3 + 1 = 4 characters, 4 bytes give 4
        // + 2 = 6.
        EXPECT_EQ(encoded.size(), n + (n + 2) / 3) << n;
        EXPECT_EQ(DecodeText(encoded), bytes) << n;
    }
}

TEST(ScramblerTest, EveryByteValueSurvivesAndNoUnsafeCharacterIsWritten) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string scrambled = EncryptString(all, kKey);
    // These characters have a meaning in a settings file and would cut or split the stored value.
    EXPECT_EQ(scrambled.find_first_of("=;[\r\n"), std::string::npos);
    EXPECT_EQ(DecryptString(scrambled, kKey), all);
}

TEST(ScramblerTest, KeyStreamDependsOnTheKeyAndIsStable) {
    const std::string other = "{FFFFFFFF-4F50-6172-8394-A5B6C7D8E9F0}";
    EXPECT_NE(EncryptString("password", kKey), EncryptString("password", other));
    // A wrong key raises no error here; it just yields other text.
    EXPECT_NE(DecryptString(EncryptString("password", kKey), other), "password");
    // Stored settings files rely on this exact stream (checked against an independent
    // SplitMix64 implementation): a change here breaks every installation.
    EXPECT_EQ(EncryptString("password", kKey), "HKVWKMpuZV0");
}

TEST(ScramblerTest, MalformedScrambledTextFailsWith500112) {
    // Five characters is a length no encoding produces, as 3 bytes give 4 and 4 bytes give 6.
    for (const char* bad : {"abcde", "a=bc", "ab c"}) {
        try {
            DecryptString(bad, kKey);
            ADD_FAILURE() << bad;
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), 500112) << bad;
            EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, DecryptString");
        }
    }
    try {
        // The owner changes the source named in the error.
        DecryptString("a=bc", kKey, ScramblerOwner::Config);
        ADD_FAILURE();
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Source(), "PelloraConfig, ConfigUtils, DecryptString");
    }
}

}  // namespace
}  // namespace pellora
