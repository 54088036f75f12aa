/*
 * Converts UTF-8 text for attachment files and reports failures as EncodingError with the byte
 * offset, keeping malformed input apart from characters the target lacks.
 */
#include "server/format/Encoding.h"

#include "common/TextEncoding.h"
#include "common/Utf8Text.h"
#include "common/Windows1252.h"

#include <fmt/format.h>

#include <cstdint>
#include <variant>

namespace pellora {
namespace {

EncodingError NotUtf8(std::size_t offset) { return EncodingError("The text is not valid UTF-8", offset, false); }

}  // namespace

std::string Utf8ToUtf16LE(std::string_view utf8) {
    std::string bytes;
    AppendUtf8AsUtf16LE(bytes, utf8);
    return bytes;
}

void AppendUtf8AsUtf16LE(std::string& out, std::string_view utf8) {
    // The whole text is checked before `out` is touched, so a failure leaves no half-converted
    // text behind.
    const std::size_t valid = ValidUtf8Length(utf8);
    if (valid != utf8.size()) throw NotUtf8(valid);
    AppendUtf16LE(out, utf8);
}

std::string Utf8ToWindows1252(std::string_view utf8) {
    std::variant<std::string, Windows1252Gap> encoded = EncodeWindows1252(utf8);
    if (std::string* bytes = std::get_if<std::string>(&encoded)) return std::move(*bytes);
    const Windows1252Gap& gap = std::get<Windows1252Gap>(encoded);
    // A gap without a character means malformed input. Otherwise the character is named: a Chinese
    // one may give "U+4E2D".
    if (!gap.Missing) throw NotUtf8(gap.Offset);
    throw EncodingError(
        fmt::format("The character U+{:04X} has no single-byte form", static_cast<std::uint32_t>(*gap.Missing)),
        gap.Offset, true);
}

}  // namespace pellora
