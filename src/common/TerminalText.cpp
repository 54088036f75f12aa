#include "common/TerminalText.h"

#include "common/Utf8Text.h"

#include <fmt/format.h>

namespace pellora {
namespace {

bool KeptControl(char c, LineBreaks breaks) { return c == '\t' || (c == '\n' && breaks == LineBreaks::Kept); }

}  // namespace

std::string ForTerminal(std::string_view text, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto character = ReadUtf8Character(text);
        if (!character) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const char32_t code = character->CodePoint;
        if ((code < 0x20 && !KeptControl(text.front(), breaks)) || code == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        else if (code >= 0x80 && code <= 0x9F)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        else
            out.append(text.substr(0, character->Length));
        text.remove_prefix(character->Length);
    }
    return out;
}

}  // namespace pellora
