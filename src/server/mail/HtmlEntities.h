// Named character references of HTML bodies.
#pragma once

#include <string_view>

namespace pellora {

// The code point `name` (without "&" and ";", case counts) stands for; 0 when
// HTML 4 has no such name.
char32_t NamedCharacterReference(std::string_view name);

}  // namespace pellora
