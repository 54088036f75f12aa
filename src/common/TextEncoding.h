// Conversions between UTF-8, the form every grid expects, and the forms text
// takes outside: UTF-16 of ODBC wide-character calls and of Unicode attachment
// files, and legacy single-byte text that is not valid UTF-8, which is read as
// Windows-1252 (the code page of the system's settings and documents) instead
// of being dropped or passed on broken.
#pragma once

#include "common/Utf8Text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

// UTF-16 code units (host order) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The same, appended to `out`: the form for converting cell after cell into
// one reused buffer.
void AppendUtf16AsUtf8(std::string& out, std::u16string_view text);

// UTF-8 to UTF-16 code units; each byte that is not UTF-8 becomes U+FFFD
// (see ToValidUtf8 for text that may not be UTF-8).
std::u16string Utf8ToUtf16(std::string_view text);

// Code units as the bytes of UTF-16LE, the form of Unicode attachment files.
std::string Utf16LEBytes(std::u16string_view units);

// Appends UTF-8 text as the bytes of UTF-16LE, without a copy in between; an
// invalid sequence becomes U+FFFD.
void AppendUtf16LE(std::string& out, std::string_view text);

// `text` unchanged when it is valid UTF-8, else every byte read as Windows-1252
// (see common/Windows1252.h).
std::string ToValidUtf8(std::string_view text);

}  // namespace pellora
