// Conversions that bring database text into the UTF-8 form every grid expects:
// UTF-16 from ODBC wide-character calls, and legacy single-byte text that is
// not valid UTF-8, which is read as Windows-1252 (the code page of the system's
// settings and documents) instead of being dropped or passed on broken.
#pragma once

#include "common/Utf8Text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

// UTF-16 code units (host order) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16 code units; the input must be valid UTF-8 (see ToValidUtf8).
std::u16string Utf8ToUtf16(std::string_view text);

// `text` unchanged when it is valid UTF-8, else every byte read as Windows-1252.
std::string ToValidUtf8(std::string_view text);

}  // namespace pellora
