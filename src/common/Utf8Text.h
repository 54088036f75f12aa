// Checking, reading and counting UTF-8 text, the form of all text inside the
// system. Grid widths count characters (code points), never bytes, so a
// four-letter value pads like any other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

struct Utf8Character {
    char32_t CodePoint;
    std::size_t Length;  // bytes
};

// The character `text` starts with; none when it is empty or does not start
// with a whole, valid UTF-8 sequence. Overlong forms, surrogates and values
// past U+10FFFF are not valid.
std::optional<Utf8Character> ReadUtf8Character(std::string_view text);

// Bytes of the ASCII start of `text` (read eight bytes at a time).
std::size_t AsciiPrefixLength(std::string_view text);

// Bytes of the longest valid UTF-8 start of `text`: the offset of the first
// invalid byte, or the size of the text when all of it is valid.
std::size_t ValidUtf8Length(std::string_view text);

bool IsValidUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t codePoint);
// Writes the UTF-8 bytes of `codePoint` (at most four) at `out`; returns the end.
char* WriteUtf8(char* out, char32_t codePoint);

// The code points of UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view text);

// Number of characters, or nullopt when the text is not valid UTF-8.
std::optional<std::size_t> CountCharacters(std::string_view text);

// Characters of text known to be valid UTF-8 (no validation).
std::size_t CountValidCharacters(std::string_view text);

// The first `count` characters of valid UTF-8 text.
std::string_view FirstCharacters(std::string_view text, std::size_t count);

// The text with each invalid byte replaced by U+FFFD, for showing it in a message.
std::string Utf8ForDisplay(std::string_view text);

}  // namespace pellora
