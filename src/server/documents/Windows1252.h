// The PDF writer's page text is Windows-1252, the code page its fonts name, and
// the RTF writer escapes characters by that code page. These helpers decode the
// UTF-8 text of row sets and definitions and map it, with glibc's iconv as the
// reference for the code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/documents/DocumentErrors.h"

namespace pellora {

// The tail of every description of that failure in a PDF: the sentence users
// of the system know from single-byte attachments.
inline constexpr const char* kPDFUnicodeNote =
    ". Note, generation of PDF from Unicode data is not currently supported.";

// The Windows-1252 byte of a code point, when the code page has one.
std::optional<unsigned char> Windows1252Byte(char32_t codePoint);

// UTF-8 text as Windows-1252 bytes; raises kErrorNotWindows1252 with `source`
// naming the first character the code page lacks.
std::string ToWindows1252(std::string_view text, const std::string& source);

}  // namespace pellora
