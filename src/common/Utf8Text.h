// Character counting and cutting for UTF-8 text. Grid widths count characters
// (code points), never bytes, so a four-letter value pads like any other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// Number of characters, or nullopt when the text is not valid UTF-8.
std::optional<std::size_t> CountCharacters(std::string_view text);

// Characters of text known to be valid UTF-8 (no validation).
std::size_t CountValidCharacters(std::string_view text);

// The first `count` characters of valid UTF-8 text.
std::string_view FirstCharacters(std::string_view text, std::size_t count);

// The text with each invalid byte replaced by U+FFFD, for showing it in a message.
std::string Utf8ForDisplay(std::string_view text);

}  // namespace pellora
