// The plain-text alternative of an HTML body, written in one pass as libxml2's
// HTML parser reports elements and text (no document tree): block elements
// give line breaks, table cells tabs, entities are decoded, and scripts,
// styles and the head are dropped.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

// UTF-8 HTML in, UTF-8 text out, lines ended by LF.
std::string HtmlToText(std::string_view html);

}  // namespace pellora
