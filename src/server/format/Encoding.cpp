#include "server/format/Encoding.h"

#include "common/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <system_error>

namespace pellora {
namespace {

// One iconv conversion descriptor for the length of one conversion.
class Converter {
public:
    Converter(const char* to, const char* from) : handle_(::iconv_open(to, from)) {
        if (handle_ == reinterpret_cast<iconv_t>(-1))
            throw std::system_error(errno, std::generic_category(),
                                    std::string("iconv cannot convert from ") + from + " to " + to);
    }
    ~Converter() { ::iconv_close(handle_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts the whole input; throws EncodingError where it stops.
    std::string Convert(std::string_view input, std::size_t expectedBytes) {
        std::string output(expectedBytes + 16, '\0');
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        std::size_t written = 0;
        while (inLeft > 0) {
            char* out = output.data() + written;
            std::size_t outLeft = output.size() - written;
            const std::size_t result = ::iconv(handle_, &in, &inLeft, &out, &outLeft);
            written = output.size() - outLeft;
            if (result != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                output.resize(output.size() * 2);
                continue;
            }
            const std::size_t offset = input.size() - inLeft;
            throw EncodingError("iconv stopped", offset, false);
        }
        output.resize(written);
        return output;
    }

private:
    iconv_t handle_;
};

// U+XXXX of the UTF-8 character at the start of `text`.
std::string CodePointName(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    length = std::min(length, text.size());
    unsigned code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", code);
    return name;
}

void RequireUtf8(std::string_view utf8) {
    if (!IsValidUtf8(utf8)) throw EncodingError("The text is not valid UTF-8", 0, false);
}

}  // namespace

std::string Utf8ToUtf16LE(std::string_view utf8) {
    RequireUtf8(utf8);
    return Converter("UTF-16LE", "UTF-8").Convert(utf8, 2 * utf8.size());
}

std::string Utf8ToWindows1252(std::string_view utf8) {
    RequireUtf8(utf8);
    try {
        return Converter("WINDOWS-1252", "UTF-8").Convert(utf8, utf8.size());
    } catch (const EncodingError& e) {
        // Valid input that stops the conversion holds a character Windows-1252 lacks.
        throw EncodingError("The character " + CodePointName(utf8.substr(e.Offset())) +
                                " has no single-byte form",
                            e.Offset(), true);
    }
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    try {
        return Converter("UTF-8", "WINDOWS-1252").Convert(bytes, bytes.size() + bytes.size() / 2);
    } catch (const EncodingError& e) {
        throw EncodingError("The text is neither UTF-8 nor Windows-1252", e.Offset(), false);
    }
}

}  // namespace pellora
