#include "server/documents/Windows1252.h"

#include <fmt/format.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "common/Error.h"
#include "common/Utf8Text.h"

namespace pellora {
namespace {

class IconvConverter {
public:
    IconvConverter(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        if (handle_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(fmt::format("iconv cannot convert {} to {}", from, to));
    }
    ~IconvConverter() { iconv_close(handle_); }
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    // The whole input converted, or none when any of it cannot be.
    std::optional<std::string> Convert(std::string_view input) {
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        std::string output(input.size() * 4 + 4, '\0');
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        char* out = output.data();
        std::size_t outLeft = output.size();
        if (iconv(handle_, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) ||
            inLeft != 0)
            return std::nullopt;
        output.resize(output.size() - outLeft);
        return output;
    }

private:
    iconv_t handle_;
};

char32_t ReadUtf32LE(const std::string& bytes, std::size_t at) {
    char32_t value = 0;
    for (std::size_t i = 4; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Code point of each byte 0x80-0x9F; the rest of the code page is Latin-1.
// Bytes the code page leaves undefined keep 0.
std::array<char32_t, 32> BuildUpperControlTable() {
    IconvConverter toUtf32("UTF-32LE", "CP1252");
    std::array<char32_t, 32> table{};
    for (unsigned byte = 0x80; byte < 0xA0; ++byte) {
        const char single = static_cast<char>(byte);
        if (std::optional<std::string> utf32 = toUtf32.Convert(std::string_view(&single, 1)))
            table[byte - 0x80] = ReadUtf32LE(*utf32, 0);
    }
    return table;
}

const std::array<char32_t, 32>& UpperControlTable() {
    static const std::array<char32_t, 32> table = BuildUpperControlTable();
    return table;
}

}  // namespace

std::optional<unsigned char> Windows1252Byte(char32_t codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<unsigned char>(codePoint);
    const std::array<char32_t, 32>& table = UpperControlTable();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] != 0 && table[i] == codePoint) return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

std::string ToWindows1252(std::string_view text, const std::string& source) {
    // Plain ASCII, by far the common case, needs no decoding.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii == text.size()) return std::string(text);

    std::string bytes;
    bytes.reserve(text.size());
    std::optional<std::u32string> codePoints = DecodeUtf8(text);
    if (!codePoints)
        throw PelloraError(kErrorNotWindows1252, source,
                           std::string("Text is not valid UTF-8") + kPDFUnicodeNote);
    for (char32_t codePoint : *codePoints) {
        std::optional<unsigned char> byte = Windows1252Byte(codePoint);
        if (!byte)
            throw PelloraError(
                kErrorNotWindows1252, source,
                fmt::format("Text contains the character U+{:04X}, which the Windows-1252 code "
                            "page lacks{}",
                            static_cast<std::uint32_t>(codePoint), kPDFUnicodeNote));
        bytes.push_back(static_cast<char>(*byte));
    }
    return bytes;
}

}  // namespace pellora
