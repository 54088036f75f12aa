// The plain-text alternative of an HTML body, made from the document tree of
// libxml2's HTML parser: block elements give line breaks, table cells tabs,
// entities are decoded, and scripts, styles and the head are dropped.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

// UTF-8 HTML in, UTF-8 text out, lines ended by LF.
std::string HtmlToText(std::string_view html);

}  // namespace pellora
