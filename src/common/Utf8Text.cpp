/*
 * Checks, decodes, encodes and counts UTF-8. The rules of validity sit in ReadUtf8Character, and
 * the functions that validate or decode step through the text by the length it returns.
 * CountValidCharacters and FirstCharacters look only at which bytes are continuation bytes, so
 * their result holds only for text already known to be valid. Encoding goes through WriteUtf8,
 * which checks nothing.
 */
#include "common/Utf8Text.h"

#include <cstdint>
#include <cstring>

namespace pellora {
namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives
// 0xC0.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

}  // namespace

std::size_t AsciiPrefixLength(std::string_view text) {
    std::size_t i = 0;
    // Eight bytes at a time while none has its high bit set.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy allows a read at any alignment, and the mask is the same for each byte, so byte
        // order does not matter.
        std::memcpy(&word, text.data() + i, sizeof word);
        // The byte loop below then finds the exact place within this word, and also handles a tail
        // shorter than eight bytes.
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80u) ++i;
    return i;
}

std::optional<Utf8Character> ReadUtf8Character(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return Utf8Character{lead, 1};
    // C0 and C1 only ever start overlong forms; F5 and above only values past U+10FFFF.
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return std::nullopt;
    // A sequence cut off by the end of the text is invalid, and the loop below may not read past
    // it.
    if (text.size() < length) return std::nullopt;
    // Strips the length marker from the lead byte: 0x7F >> 2 is 0x1F, five payload bits for two
    // bytes. C3 A9 starts as 3, then 3 << 6 | 0x29 gives U+00E9.
    char32_t code = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuationByte(text[i])) return std::nullopt;
        code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    }
    // Refuses overlong forms, values out of range and surrogates: E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 to 0xD800. Two-byte forms need no test here, as the lead bytes C0 and C1
    // are already out.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return Utf8Character{code, length};
}

std::size_t ValidUtf8Length(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Skips ASCII in bulk; what follows is a byte of 0x80 or more, so each round either moves
        // on by a whole character or ends.
        at += AsciiPrefixLength(text.substr(at));
        if (at == text.size()) break;
        const std::optional<Utf8Character> character = ReadUtf8Character(text.substr(at));
        if (!character) break;
        at += character->Length;
    }
    return at;
}

bool IsValidUtf8(std::string_view text) { return ValidUtf8Length(text) == text.size(); }

void AppendUtf8(std::string& out, char32_t codePoint) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(WriteUtf8(bytes, codePoint) - bytes));
}

// The caller provides room for four bytes and a valid code point; no terminator is written. U+20AC
// takes the three-byte branch and gives E2 82 AC.
char* WriteUtf8(char* out, char32_t codePoint) {
    if (codePoint < 0x80) {
        *out++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string codePoints;
    // A character takes at least one byte, so the byte count is always room enough.
    codePoints.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(text);
        if (!character) return std::nullopt;
        codePoints += character->CodePoint;
        text.remove_prefix(character->Length);
    }
    return codePoints;
}

std::optional<std::size_t> CountCharacters(std::string_view text) {
    const std::size_t ascii = AsciiPrefixLength(text);
    // In pure ASCII text bytes and characters are equal in number, so no second pass is needed.
    if (ascii == text.size()) return ascii;
    const std::string_view rest = text.substr(ascii);
    if (!IsValidUtf8(rest)) return std::nullopt;
    return ascii + CountValidCharacters(rest);
}

std::size_t CountValidCharacters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!IsContinuationByte(c)) ++count;
    return count;
}

std::string_view FirstCharacters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsContinuationByte(text[i])) continue;
        // Cuts just before the lead byte of the next character, so the last one kept has all its
        // bytes. For 61 C3 A9 62 and a count of 2, the cut falls at offset 3. Shorter text comes
        // back whole.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string Utf8ForDisplay(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(text);
        // An invalid byte moves the reading on by one only, so valid text right after it is kept:
        // E2 82 41 shows as two U+FFFD and "A".
        const std::size_t length = character ? character->Length : 1;
        shown.append(character ? text.substr(0, length) : "\xEF\xBF\xBD");
        text.remove_prefix(length);
    }
    return shown;
}

}  // namespace pellora
