// The Windows-1252 code page: the single-byte form of legacy database text,
// old settings files and stylesheets, ANSI attachments and PDF page text. Its
// table lives here once, so every reader and writer agrees on every byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora {

// The code point a byte stands for. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the
// same number, as Windows' own conversion reads them: no byte is ever refused
// or lost, and decoding then encoding gives the bytes back.
char32_t Windows1252CodePoint(unsigned char byte);

// The byte of a code point, when the code page has one.
std::optional<unsigned char> Windows1252Byte(char32_t codePoint);

// Windows-1252 bytes as UTF-8; every byte string has a reading.
std::string Windows1252ToUtf8(std::string_view bytes);

// Where UTF-8 text has no Windows-1252 form: the offset of the first
// character the code page lacks, or of the first byte that is not UTF-8.
struct Windows1252Gap {
    std::size_t Offset;
    std::optional<char32_t> Missing;  // none when the text is not valid UTF-8
};

// UTF-8 text as Windows-1252 bytes, or where that fails. Text that is not
// valid UTF-8 is reported as such even after a character the code page lacks.
std::variant<std::string, Windows1252Gap> EncodeWindows1252(std::string_view utf8);

}  // namespace pellora
