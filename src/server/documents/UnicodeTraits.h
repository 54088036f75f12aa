// What the PDF writer needs to know of a character beyond its font. Columns
// of the monospaced grid: East Asian wide and full-width characters take two,
// combining marks and other zero-width characters none, everything else one;
// grid widths, wrapping and placement all count in them so the columns of a
// grid stay aligned. Right-to-left characters are refused: the writer places
// text glyph by glyph, left to right, and neither shapes nor reorders it.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellora {

int CharacterColumns(char32_t character);

bool IsRightToLeft(char32_t character);

// Columns of UTF-8 text known to be valid.
std::size_t TextColumns(std::string_view text);

}  // namespace pellora
