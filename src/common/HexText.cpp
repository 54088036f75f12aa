/*
 * Writes bytes as hexadecimal through a digit table, and folds a text into a 64-bit number written
 * as fixed-width hexadecimal.
 */
#include "common/HexText.h"

#include <cstdint>

namespace pellora {

void AppendHex(std::string& out, std::string_view bytes, HexDigits digits) {
    const char* const set = digits == HexDigits::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.reserve(out.size() + 2 * bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += set[byte >> 4];
        out += set[byte & 0x0F];
    }
}

std::string HexOf(std::string_view bytes, HexDigits digits) {
    std::string hex;
    AppendHex(hex, bytes, digits);
    return hex;
}

std::string NameHash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Unsigned, or a byte from 0x80 up could sign-extend and disturb the upper bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, so a small hash keeps its leading zeros.
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    return out;
}

}  // namespace pellora
