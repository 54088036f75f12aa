// A fetched page as text. Pellora's text is UTF-8; a page is decoded by the
// charset it declares (the HTTP header, a byte-order mark, a meta element),
// else as UTF-8 when it is valid UTF-8, else as Windows-1252.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

// One character per byte, each byte taken as the Windows-1252 character of that code.
std::string BytesToText(std::string_view bytes);

// The page's text in UTF-8. `contentType` is the HTTP Content-Type (may be empty).
std::string PageText(std::string_view bytes, std::string_view contentType);

}  // namespace pellora
