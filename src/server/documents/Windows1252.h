// The Courier form of PDF page text: Windows-1252, the code page the
// standard fonts are given. Only text the document has admitted comes here.
#pragma once

#include <string>
#include <string_view>

#include "server/documents/DocumentErrors.h"

namespace pellora {

// UTF-8 text as Windows-1252 bytes; raises kErrorNotWindows1252 with `source`
// naming the first character the code page lacks.
std::string ToWindows1252(std::string_view text, const std::string& source);

}  // namespace pellora
