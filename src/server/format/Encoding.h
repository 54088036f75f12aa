// Conversions of UTF-8 text into the encodings attachment files use: UTF-16
// little-endian and Windows-1252. Text that has no such form stops the
// attachment with an EncodingError saying where.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellora {

// Raised when a text cannot be converted; `Offset` is the byte of the input
// where conversion stopped.
class EncodingError : public std::runtime_error {
public:
    EncodingError(const std::string& what, std::size_t offset, bool unrepresentable)
        : std::runtime_error(what), offset_(offset), unrepresentable_(unrepresentable) {}
    std::size_t Offset() const { return offset_; }
    // True when the input was valid but has a character the target lacks.
    bool Unrepresentable() const { return unrepresentable_; }

private:
    std::size_t offset_;
    bool unrepresentable_;
};

std::string Utf8ToUtf16LE(std::string_view utf8);
// Utf8ToUtf16LE appended to `out`; nothing is appended when it raises.
void AppendUtf8AsUtf16LE(std::string& out, std::string_view utf8);
std::string Utf8ToWindows1252(std::string_view utf8);

}  // namespace pellora
