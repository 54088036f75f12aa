/*
 * Wraps EncodeWindows1252, which yields either the bytes or a gap, and turns a gap into a
 * PelloraError whose message tells undecodable UTF-8 from a character without a Windows-1252 byte.
 */
#include "server/documents/Windows1252.h"

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "common/Error.h"
#include "common/Windows1252.h"

namespace pellora {

std::string ToWindows1252(std::string_view text, const std::string& source) {
    std::variant<std::string, Windows1252Gap> encoded = EncodeWindows1252(text);
    if (std::string* bytes = std::get_if<std::string>(&encoded)) return std::move(*bytes);
    const Windows1252Gap& gap = std::get<Windows1252Gap>(encoded);
    if (!gap.Missing)
        throw PelloraError(kErrorNotWindows1252, source, "Text is not valid UTF-8");
    // Padded to four hex digits: 0x3B1 reads U+03B1.
    throw PelloraError(kErrorNotWindows1252, source,
                       fmt::format("Text contains the character U+{:04X}, which the Windows-1252 code page lacks",
                                   static_cast<std::uint32_t>(*gap.Missing)));
}

}  // namespace pellora
