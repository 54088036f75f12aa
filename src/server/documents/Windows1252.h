// The PDF writer's page text is Windows-1252, the code page its fonts name;
// text the code page cannot hold fails the document with the documents' own
// error rather than turning into "?".
#pragma once

#include <string>
#include <string_view>

#include "server/documents/DocumentErrors.h"

namespace pellora {

// The tail of every description of that failure in a PDF: the sentence users
// of the system know from single-byte attachments.
inline constexpr const char* kPDFUnicodeNote =
    ". Note, generation of PDF from Unicode data is not currently supported.";

// UTF-8 text as Windows-1252 bytes; raises kErrorNotWindows1252 with `source`
// naming the first character the code page lacks.
std::string ToWindows1252(std::string_view text, const std::string& source);

}  // namespace pellora
