#include "common/Utf8Text.h"

#include "common/TextFile.h"

namespace pellora {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

std::size_t AsciiPrefixLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80u) ++i;
    return i;
}

// Length of the valid UTF-8 sequence starting at `text[0]`, 0 when invalid.
std::size_t ValidSequenceLength(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length)
        if (IsValidUtf8(text.substr(0, length))) return length;
    return 0;
}

}  // namespace

std::optional<std::size_t> CountCharacters(std::string_view text) {
    const std::size_t ascii = AsciiPrefixLength(text);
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
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string Utf8ForDisplay(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = ValidSequenceLength(text);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            shown.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return shown;
}

}  // namespace pellora
