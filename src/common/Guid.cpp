#include "common/Guid.h"

#include "common/HexText.h"
#include "common/RandomBytes.h"

#include <array>
#include <cctype>

namespace pellora {

std::string GenerateGUID() {
    // A random (version 4, RFC 4122 variant) identifier.
    std::array<unsigned char, 16> value{};
    FillRandom(value, "a GUID");
    value[6] = static_cast<unsigned char>((value[6] & 0x0F) | 0x40);
    value[8] = static_cast<unsigned char>((value[8] & 0x3F) | 0x80);
    const std::string hex =
        HexOf(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), HexDigits::Upper);
    return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20) + "}";
}

bool IsGuidText(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const auto c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

}  // namespace pellora
