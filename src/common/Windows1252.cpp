/*
 * Converts between Windows-1252 bytes and UTF-8. One table covers the 32 bytes from 0x80 to 0x9F,
 * read by index for decoding and searched for encoding; the other bytes equal their code points.
 * Encoding gives either the whole text or the place where it stopped, never partial output.
 */
#include "common/Windows1252.h"

#include "common/Utf8Text.h"

#include <array>

namespace pellora {
namespace {

// Bytes 0x80-0x9F; the rest of the code page is Latin-1.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsHighControl(char32_t value) { return value >= 0x80 && value <= 0x9F; }

}  // namespace

char32_t Windows1252CodePoint(unsigned char byte) { return IsHighControl(byte) ? kHighControls[byte - 0x80] : byte; }

std::optional<unsigned char> Windows1252Byte(char32_t codePoint) {
    // U+0080-U+009F have a byte only where the table keeps them: the five undefined bytes.
    if (codePoint <= 0xFF && !IsHighControl(codePoint)) return static_cast<unsigned char>(codePoint);
    // The index found gives the byte: U+2026 sits at index 5, so its byte is 0x85. U+0080 is not
    // in the table and has none.
    for (std::size_t i = 0; i < kHighControls.size(); ++i)
        if (kHighControls[i] == codePoint) return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) AppendUtf8(utf8, Windows1252CodePoint(static_cast<unsigned char>(c)));
    return utf8;
}

std::variant<std::string, Windows1252Gap> EncodeWindows1252(std::string_view utf8) {
    // Checking the whole text first is what allows the unchecked dereference in the loop below.
    const std::size_t valid = ValidUtf8Length(utf8);
    if (valid != utf8.size()) return Windows1252Gap{valid, std::nullopt};
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        if (static_cast<unsigned char>(utf8[at]) < 0x80) {  // ASCII, by far the common case, is its own byte
            bytes += utf8[at++];
            continue;
        }
        const Utf8Character character = *ReadUtf8Character(utf8.substr(at));
        const std::optional<unsigned char> byte = Windows1252Byte(character.CodePoint);
        // Offsets count bytes of the UTF-8 text: for "a" followed by U+2603 the gap is at 1.
        if (!byte) return Windows1252Gap{at, character.CodePoint};
        bytes += static_cast<char>(*byte);
        at += character.Length;
    }
    return bytes;
}

}  // namespace pellora
