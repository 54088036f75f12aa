#include "common/TextEncoding.h"

#include "common/Utf8Text.h"
#include "common/Windows1252.h"

namespace pellora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    AppendUtf16AsUtf8(out, text);
    return out;
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view text) {
    const std::size_t start = out.size();
    // Room for the worst case, three bytes a unit, trimmed after: no growth per character.
    out.resize(start + 3 * text.size());
    char* next = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit < 0x80) {
            *next++ = static_cast<char>(unit);
            continue;
        }
        // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. The pair takes four bytes, within the six reserved for two
        // units.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form.
            unit = kReplacement;
        }
        next = WriteUtf8(next, unit);
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
}

namespace {

// Shifts fix the byte order as low byte first, whatever the machine's own.
void AppendUnitLE(std::string& out, char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(text);
        char32_t code = character ? character->CodePoint : kReplacement;
        // An invalid sequence costs one byte and yields one U+FFFD; reading resumes at the next
        // byte.
        text.remove_prefix(character ? character->Length : 1);
        // Beyond 16 bits a code becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string Utf16LEBytes(std::u16string_view units) {
    std::string bytes;
    bytes.reserve(2 * units.size());
    for (const char16_t unit : units) AppendUnitLE(bytes, unit);
    return bytes;
}

void AppendUtf16LE(std::string& out, std::string_view text) {
    // Every UTF-8 sequence (and every invalid byte) takes at most twice its
    // bytes in UTF-16, so the room is made once and written through a pointer.
    const std::size_t start = out.size();
    out.resize(start + 2 * text.size());
    char* at = out.data() + start;
    const auto put = [&at](char16_t unit) {
        *at++ = static_cast<char>(unit & 0xFF);
        *at++ = static_cast<char>(unit >> 8);
    };
    while (!text.empty()) {
        // Most text: a run of ASCII, each byte a unit with a zero high byte.
        const std::size_t ascii = AsciiPrefixLength(text);
        for (std::size_t i = 0; i < ascii; ++i) {
            at[2 * i] = text[i];
            at[2 * i + 1] = 0;
        }
        at += 2 * ascii;
        text.remove_prefix(ascii);
        if (text.empty()) break;
        const std::optional<Utf8Character> character = ReadUtf8Character(text);
        char32_t code = character ? character->CodePoint : kReplacement;
        text.remove_prefix(character ? character->Length : 1);
        if (code >= 0x10000) {
            code -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (code >> 10)));
            put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            put(static_cast<char16_t>(code));
        }
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
}

// The choice covers the whole text: one stray byte E9 among ASCII sends all of it through the
// Windows-1252 conversion.
std::string ToValidUtf8(std::string_view text) {
    return IsValidUtf8(text) ? std::string(text) : Windows1252ToUtf8(text);
}

}  // namespace pellora
