/*
 * Pins down the text helpers byte by byte, mostly through tables of input and expected result that
 * a loop runs through the function under test. The cases move from case folding, trimming and
 * splitting to UTF-8, UTF-16 and Windows-1252 conversion, and end with terminal escaping and hex
 * hashes. Non-ASCII input is often spelt as hex escapes, so that the exact bytes are visible and
 * invalid sequences can be written at all. The tests share no changing state and can run in any
 * order.
 */
#include "common/HexText.h"
#include "common/TerminalText.h"
#include "common/TextCase.h"
#include "common/TextEncoding.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"
#include "common/Windows1252.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellora {
namespace {

// The signs @ [ ` { sit directly before and after the ASCII letter ranges, so a range check that
// is off by one would change one of them.
TEST(TextCaseTest, FoldsAsciiLettersOnly) {
    // Latin-1 and UTF-8 bytes are left alone: a locale-aware fold would turn
    // 0xC4 into 0xE4 and break the UTF-8 around it.
    const std::string mixed = "MiXeD 09_@[`{ \xC4\xE4 \xC3\x84\xC3\xA4";
    EXPECT_EQ(LowerText(mixed), "mixed 09_@[`{ \xC4\xE4 \xC3\x84\xC3\xA4");
    EXPECT_EQ(UpperText(mixed), "MIXED 09_@[`{ \xC4\xE4 \xC3\x84\xC3\xA4");
    EXPECT_EQ(LowerChar('@'), '@');
    EXPECT_EQ(UpperChar('`'), '`');
}

TEST(TextCaseTest, ComparesAndSearchesWithoutRegardToCase) {
    EXPECT_TRUE(EqualsIgnoreCase("Sql:Host", "SQL:host"));
    EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
    // These two bytes differ by 0x20, just as an ASCII capital and its small letter do, yet must
    // stay unequal.
    EXPECT_FALSE(EqualsIgnoreCase("\xC4", "\xE4"));
    EXPECT_EQ(FindIgnoreCase("abcABC", "BC"), 1u);
    // The third argument is where the search starts, but the result still counts from the
    // beginning of the text: 4, not 2.
    EXPECT_EQ(FindIgnoreCase("abcABC", "BC", 2), 4u);
    // An empty search text is never found, unlike with std::string::find, which would return 0. A
    // start past the end is no error either, just no match.
    EXPECT_EQ(FindIgnoreCase("abc", ""), std::string_view::npos);
    EXPECT_EQ(FindIgnoreCase("abc", "c", 9), std::string_view::npos);
    EXPECT_TRUE(ContainsIgnoreCase("Timeout Expired", "EXPIRED"));
    EXPECT_TRUE(StartsWithIgnoreCase("Bearer x", "bEARER"));
    EXPECT_FALSE(StartsWithIgnoreCase("Be", "Bearer"));
}

TEST(TextCaseTest, ReplacesEveryOccurrenceInOnePass) {
    // Matches are taken from the left and do not overlap: in AbAbA the first three letters are
    // replaced and the search goes on at bA, so the match that began at index 2 is gone. An empty
    // search text leaves the text as it is.
    const struct {
        std::string text, find, replacement, expected;
    } cases[] = {
        {"<STYLE>a<style>b</Style>", "<style>", "", "ab</Style>"},
        {"xAx", "a", "aa", "xaax"},  // the replacement is never searched again
        {"AbAbA", "aba", "-", "-bA"},
        {"abc", "", "-", "abc"},
        {"abc", "abcd", "-", "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ReplaceAllIgnoreCase(text, c.find, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.find;
    }
}

TEST(TextCaseTest, FoldsUnicodeCaseForNamesFromData) {
    // A match may differ in length from the search text, since ß folds to ss: {Straße} and
    // {STRASSE} find each other. The replacement must therefore remove the bytes matched in the
    // text, not as many as the search text has.
    const struct {
        std::string text, find, replacement, expected;
    } cases[] = {
        {"Dear {Émail}!", "{émail}", "x@y", "Dear x@y!"},
        {"{ÉMAIL} {émail}", "{Émail}", "-", "- -"},
        {"{Straße}", "{STRASSE}", "ok", "ok"},
        {"{STRASSE}", "{straße}", "ok", "ok"},
        {"{ΣΟΦΊΑ} {σοφία}", "{Σοφία}", "S", "S S"},
        {"Über {name}", "{NAME}", "Ana", "Über Ana"},         // ASCII placeholder in non-ASCII text
        {"{ß}", "{s}", "-", "{ß}"},                          // half of a character's folding is no match
        {"{Ça} \xFF", "{ça}", "-", "{Ça} \xFF"},            // invalid UTF-8: ASCII letters only
        {"émail émail", "ÉMAIL", "m", "m m"},
        {"aé", "", "-", "aé"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ReplaceAllFoldingCase(text, c.find, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.find;
    }
}

// One input with the expected results of Trim, TrimStart and TrimEnd. The character set is only a
// view, so it must refer to text that outlives the case, as the named constants do.
struct TrimCase {
    std::string text;
    std::string_view chars;
    std::string both, start, end;
};

TEST(TextToolsTest, TrimsOnlyTheGivenCharactersAtTheEnds) {
    // Trimming stops at the first character outside the set: with kSpaces a leading tab also
    // protects the spaces behind it. Characters inside the text are never touched.
    const std::vector<TrimCase> cases = {
        {"  a  b  ", kSpaces, "a  b", "a  b  ", "  a  b"},
        {"\t a \t", kSpaces, "\t a \t", "\t a \t", "\t a \t"},
        {"\t a \t", kBlanks, "a", "a \t", "\t a"},
        {" \t ", kBlanks, "", "", ""},
        {"", kBlanks, "", "", ""},
        {"\r\nkey\r\n", kLineEnds, "key", "key\r\n", "\r\nkey"},
        {"\v\f x\n\r", kWhitespace, "x", "x\n\r", "\v\f x"},
    };
    for (const TrimCase& c : cases) {
        EXPECT_EQ(Trim(c.text, c.chars), c.both) << '"' << c.text << '"';
        EXPECT_EQ(TrimStart(c.text, c.chars), c.start) << '"' << c.text << '"';
        EXPECT_EQ(TrimEnd(c.text, c.chars), c.end) << '"' << c.text << '"';
    }
    EXPECT_EQ(TrimSpaces("\t x "), "\t x");
    EXPECT_EQ(TrimBlanks("\t x "), "x");
}

TEST(TextToolsTest, BlankMeansOnlySpacesAndTabs) {
    for (const char* blank : {"", " ", "\t \t"}) EXPECT_TRUE(IsBlankText(blank)) << '"' << blank << '"';
    // Line ends and the no-break space (C2 A0) count as content, so a text holding just a line
    // break is not blank.
    for (const char* text : {" x ", "\n", "\r\n", "\xC2\xA0"}) EXPECT_FALSE(IsBlankText(text)) << '"' << text << '"';
}

struct SplitCase {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
};

TEST(TextToolsTest, SplitsKeepingEmptyPiecesAndJoinsThemBack) {
    // Empty text gives no pieces at all, while a lone separator gives two empty ones. A longer
    // separator must match as a whole: x;/y// holds the characters of ;// but not in sequence, so
    // it stays in one piece. An empty separator does not split.
    const std::vector<SplitCase> cases = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {"x;//y;//", ";//", {"x", "y", ""}},
        {"x;/y//", ";//", {"x;/y//"}},
        {"a;b", "", {"a;b"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(SplitText(c.text, std::string_view(c.separator)), c.pieces) << '"' << c.text << '"';
        // The overload taking a single character must agree with the one taking a string.
        if (c.separator.size() == 1) {
            EXPECT_EQ(SplitText(c.text, c.separator[0]), c.pieces) << '"' << c.text << '"';
        }
        // Joining restores the text because empty pieces are kept: a, an empty piece, b and an
        // empty piece give a,,b, again.
        if (!c.separator.empty()) {
            EXPECT_EQ(JoinText(c.pieces, c.separator), c.text) << '"' << c.text << '"';
        }
    }
    EXPECT_EQ(JoinText({"a", "", "b"}, "; "), "a; ; b");
}

// The length counts the bytes before the first invalid sequence, so a cut character at the end is
// left out entirely: ab followed by E2 82 gives 2.
struct Utf8Case {
    std::string bytes;
    std::size_t validLength;  // the whole text when it is valid
};

TEST(Utf8TextTest, RefusesOverlongSurrogateTruncatedAndOutOfRangeForms) {
    // One literal is written in two parts because a hex escape takes every hex digit that follows:
    // without the break, the letter a would become part of the escape before it.
    const std::vector<Utf8Case> cases = {
        {"", 0},
        {"plain", 5},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},  // é € 😀
        {"\xED\x9F\xBF\xEE\x80\x80", 6},              // U+D7FF and U+E000 around the surrogates
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7},          // U+FFFF and U+10FFFF
        {"a\xC0\xAF", 1},                             // "/" in two bytes
        {"a\xC1\xBF", 1},
        {"a\xE0\x80\xAF", 1},
        {"a\xF0\x80\x80\xAF", 1},
        {"a\xED\xA0\x80", 1},  // U+D800
        {"a\xED\xBF\xBF", 1},  // U+DFFF
        {"a\xF4\x90\x80\x80", 1},
        {"a\xF5\x80\x80\x80", 1},
        {"ab\xE2\x82", 2},
        {"ab\xF0\x9F\x98", 2},
        {"\x80", 0},
        {"\xC3\xA9\xC3", 2},
        {"\xC3\xA9\xC3" "a", 2},
        {"x\xFF", 1},
    };
    for (const Utf8Case& c : cases) {
        // The four functions must agree on what is valid. Only this one says how far the text is
        // good; the decoder and the counter return nothing for the whole text, even when most of
        // it is valid.
        EXPECT_EQ(ValidUtf8Length(c.bytes), c.validLength) << testing::PrintToString(c.bytes);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.validLength == c.bytes.size()) << testing::PrintToString(c.bytes);
        EXPECT_EQ(DecodeUtf8(c.bytes).has_value(), c.validLength == c.bytes.size()) << testing::PrintToString(c.bytes);
        EXPECT_EQ(CountCharacters(c.bytes).has_value(), c.validLength == c.bytes.size())
            << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8TextTest, WritesAndReadsBackEveryLengthAtItsLimits) {
    // Each pair lies on either side of a change in length: 0x7F is the last code point in one
    // byte, 0x7FF the last in two and 0xFFFF the last in three.
    const std::vector<std::pair<char32_t, std::size_t>> cases = {
        {0x00, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4},
    };
    for (const auto& [codePoint, length] : cases) {
        std::string bytes;
        AppendUtf8(bytes, codePoint);
        // The added tail shows that reading takes one character and reports its own length, not
        // that of the text.
        const std::optional<Utf8Character> read = ReadUtf8Character(bytes + "tail");
        ASSERT_TRUE(read.has_value()) << std::hex << static_cast<std::uint32_t>(codePoint);
        EXPECT_EQ(read->CodePoint, codePoint);
        EXPECT_EQ(read->Length, length);
        EXPECT_EQ(bytes.size(), length);
    }
    EXPECT_EQ(DecodeUtf8("a\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u20AC\U0001F600"));
}

TEST(Utf8TextTest, CountsAndCutsCharactersNotBytes) {
    // Seven characters in twelve bytes: ü and ß take two each and the emoji four.
    EXPECT_EQ(CountCharacters("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"), 7u);
    EXPECT_EQ(FirstCharacters("\xC3\xBC\xC3\x9F" "e", 2), "\xC3\xBC\xC3\x9F");
    // The cut sequence E2 82 becomes two replacement characters, one for each byte.
    EXPECT_EQ(Utf8ForDisplay("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ASCII runs are skipped several bytes at a time: a multibyte character or a
// bad byte must be seen wherever it falls in or after such a run.
TEST(Utf8TextTest, EveryPositionOfANonAsciiByteIsSeen) {
    // The last round, at 20, puts the character after the whole run, where no ASCII follows it.
    for (std::size_t at = 0; at <= 20; ++at) {
        SCOPED_TRACE(at);
        std::string text(20, 'a');
        text.insert(at, "\xC3\xA9");
        EXPECT_EQ(CountCharacters(text), 21u);
        EXPECT_EQ(ValidUtf8Length(text), text.size());
        text[at + 1] = 'b';  // a lead byte without its continuation
        EXPECT_EQ(CountCharacters(text), std::nullopt);
        // The valid part ends before the lead byte, so its length is the insertion position
        // itself.
        EXPECT_EQ(ValidUtf8Length(text), at);
    }
}

// Both calls append to the same string, so the second expectation also holds the output of the
// first.
TEST(TextEncodingTest, Utf16AppendsAfterWhatIsThere) {
    std::string out = "x";
    AppendUtf16AsUtf8(out, u"a\u00FC\u20AC\U0001F600");
    EXPECT_EQ(out, "xa\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
    // An unpaired surrogate, leading or trailing, is U+FFFD.
    AppendUtf16AsUtf8(out, std::u16string{char16_t{0xDC00}, u'b', char16_t{0xD800}});
    EXPECT_EQ(out, "xa\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

constexpr std::string_view kUndefinedBytes = "\x81\x8D\x8F\x90\x9D";

std::string AllBytes() {
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
    return bytes;
}

TEST(Windows1252Test, TableReadsBothWays) {
    // Samples from both kinds of range: 0x80 to 0x9F mostly map to code points far from their byte
    // value, while the bytes below and above keep theirs, as in Latin-1.
    const std::vector<std::pair<unsigned char, char32_t>> cases = {
        {0x41, U'A'},     {0x80, 0x20AC}, {0x8A, 0x0160}, {0x8C, 0x0152}, {0x99, 0x2122},
        {0x9F, 0x0178},   {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x00, 0x0000},
    };
    for (const auto& [byte, codePoint] : cases) {
        EXPECT_EQ(Windows1252CodePoint(byte), codePoint) << int{byte};
        EXPECT_EQ(Windows1252Byte(codePoint), byte) << int{byte};
    }
    // The five bytes the code page leaves undefined stand for their C1 controls.
    for (const char c : kUndefinedBytes) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_EQ(Windows1252CodePoint(byte), char32_t{byte}) << int{byte};
        EXPECT_EQ(Windows1252Byte(byte), byte) << int{byte};
    }
    // The other C1 controls, and everything past Latin-1 outside the table, have no byte.
    for (const char32_t missing : {char32_t{0x80}, char32_t{0x8A}, char32_t{0x9F}, char32_t{0x100}, char32_t{0x4E2D}})
        EXPECT_EQ(Windows1252Byte(missing), std::nullopt) << std::hex << static_cast<std::uint32_t>(missing);
}

TEST(Windows1252Test, EveryByteDecodesAndEncodesBackUnchanged) {
    const std::string utf8 = Windows1252ToUtf8(AllBytes());
    ASSERT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(CountCharacters(utf8), 256u);
    // std::get throws if the encoder reports a gap instead of text, which fails the test.
    EXPECT_EQ(std::get<std::string>(EncodeWindows1252(utf8)), AllBytes());
    EXPECT_EQ(Windows1252ToUtf8(kUndefinedBytes), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
    // Database text that is not UTF-8 is read through the same table.
    EXPECT_EQ(ToValidUtf8(AllBytes()), utf8);
}

TEST(Windows1252Test, EncodingStopsAtTheFirstCharacterTheCodePageLacks) {
    EXPECT_EQ(std::get<std::string>(EncodeWindows1252("A\xC3\xA9\xE2\x82\xAC")), "A\xE9\x80");
    // Offsets count bytes of the UTF-8 input, not characters: the emoji after the euro sign is
    // reported at 3. A gap without a missing character means that the input is not valid UTF-8 at
    // that offset.
    const struct {
        std::string utf8;
        std::size_t offset;
        std::optional<char32_t> missing;
    } cases[] = {
        {"ok \xE4\xB8\xAD!", 3, U'\u4E2D'},
        {"\xC2\x80", 0, U'\u0080'},           // 0x80 is the euro sign, so U+0080 has no byte
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", 3, U'\U0001F600'},
        {"ab\xFF", 2, std::nullopt},
        {"\xE4\xB8\xAD \xC3", 4, std::nullopt},  // not UTF-8 outweighs a missing character before it
    };
    for (const auto& c : cases) {
        const auto encoded = EncodeWindows1252(c.utf8);
        ASSERT_TRUE(std::holds_alternative<Windows1252Gap>(encoded)) << testing::PrintToString(c.utf8);
        const Windows1252Gap& gap = std::get<Windows1252Gap>(encoded);
        EXPECT_EQ(gap.Offset, c.offset) << testing::PrintToString(c.utf8);
        EXPECT_EQ(gap.Missing, c.missing) << testing::PrintToString(c.utf8);
    }
}

TEST(TextEncodingTest, Utf16TakesPairsAndReplacesWhatIsNotUtf8) {
    EXPECT_EQ(Utf8ToUtf16("a\xFF\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\uFFFD\u20AC\U0001F600");
    // U+1F600 becomes the pair D83D DE00, each unit written low byte first. The length 8 is given
    // because the text contains zero bytes.
    EXPECT_EQ(Utf16LEBytes(u"A\u20AC\U0001F600"), std::string("A\0\xAC\x20\x3D\xD8\x00\xDE", 8));
}

TEST(TerminalTextTest, EscapesWhatATerminalWouldObey) {
    const struct {
        std::string Text;
        LineBreaks Breaks;
        std::string Shown;
    } cases[] = {
        {"plain \xC3\xA4 \xE2\x82\xAC C:\\Temp\tx", LineBreaks::Escaped, "plain \xC3\xA4 \xE2\x82\xAC C:\\Temp\tx"},
        {"\x1b]0;t\x07\r\x7f", LineBreaks::Escaped, "\\x1b]0;t\\x07\\x0d\\x7f"},
        {"a\nb", LineBreaks::Escaped, "a\\x0ab"},
        {"a\nb\r\n", LineBreaks::Kept, "a\nb\\x0d\n"},
        // C1 controls as characters; U+00A0 just past them is text.
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", LineBreaks::Escaped, "\\u0080\\u009b\\u009f\xC2\xA0"},
        // Invalid UTF-8: a lone byte, an overlong ESC, a cut sequence.
        {"\xff\xC0\x9B\xE2\x82", LineBreaks::Escaped, "\\xff\\xc0\\x9b\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ForTerminal(c.Text, c.Breaks), c.Shown);
    }
}

// Stored Message-IDs and job names hold these hashes: the published FNV-1a
// vectors keep them stable.
TEST(HexTextTest, WritesBytesAndNameHashes) {
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    EXPECT_EQ(HexOf(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
    EXPECT_EQ(HexOf("\xab\xcd", HexDigits::Upper), "ABCD");
    // Nothing is mixed in for an empty name, so the result is the starting value of 64-bit FNV-1a.
    EXPECT_EQ(NameHash(""), "cbf29ce484222325");
    EXPECT_EQ(NameHash("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(NameHash("foobar"), "85944171f73967e8");
}

}  // namespace
}  // namespace pellora
