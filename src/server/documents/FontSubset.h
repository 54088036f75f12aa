// The part of a font a document uses, made by HarfBuzz's subsetter
// (FontSubset.cpp is the only file that calls it).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "server/documents/FontFace.h"

namespace pellora {

struct FontSubset {
    // A TrueType font file, or for a CFF-based font the bare CFF table.
    std::string Program;
    // The glyph numbers of the subset, by glyph of the whole font.
    std::map<std::uint32_t, std::uint32_t> NewGlyphs;
};

// Keeps `glyphs` (and glyph 0) of `face`. Raises kErrorFontFile when
// HarfBuzz cannot subset the font.
FontSubset SubsetFont(const FontFace& face, const std::set<std::uint32_t>& glyphs);

}  // namespace pellora
