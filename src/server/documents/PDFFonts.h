// The embedded fonts of a PDF document whose text leaves Windows-1252 or
// whose definition names a font. Each font is a subset, written as a Type 0
// font over a CIDFont (CIDFontType2 for TrueType outlines, CIDFontType0 for
// CFF ones) with Identity-H codes, a W array that puts every glyph on the
// monospaced grid (one column 0.6 em, two for a wide character, whatever the
// font's own advance) and a ToUnicode CMap for searching and copying.
//
// A regular and a bold chain of fonts: each character is shown in the first
// font of its chain that has it. The installed defaults are DejaVu Sans Mono,
// then Noto Sans Mono CJK SC where installed; a definition's own font stands
// alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/documents/FontFace.h"
#include "server/documents/FontSubset.h"

namespace pellora {

class PDFDoc;
struct PDFDef;

// The families the installed defaults are looked up by.
inline constexpr const char* kDefaultFontFamily = "DejaVu Sans Mono";
inline constexpr const char* kDefaultWideFontFamily = "Noto Sans Mono CJK SC";

// The characters a line shows with an embedded font: CR LF as two blanks
// (as the Windows-1252 form escapes it) and any other control character as
// one blank, since fonts have no glyph for them.
std::u32string ShownCharacters(std::string_view utf8);

class PDFFontSet {
public:
    // The fonts the definition names (fontfile, boldfontfile, fontfamily):
    // raises kErrorFontFile when one cannot be had.
    static std::unique_ptr<PDFFontSet> Named(const PDFDef& def);
    // The installed defaults; `reason` (the first character outside
    // Windows-1252) goes into the error raised when none is installed.
    static std::unique_ptr<PDFFontSet> Installed(char32_t reason);

    PDFFontSet(const PDFFontSet&) = delete;
    PDFFontSet& operator=(const PDFFontSet&) = delete;
    ~PDFFontSet();

    // Raises kErrorRightToLeft or kErrorNoGlyph for the first character of
    // valid UTF-8 `text` that cannot be shown in the chain.
    void Check(std::string_view text, bool bold);

    // Records the glyphs `text` uses; then, once every text is recorded,
    // Subset makes the subsets, and ShowLine gives the operators of a line.
    void Use(std::string_view text, bool bold);
    void Subset();
    // " /Fn size Tf" (when the font changes from `current`) and " <codes> Tj"
    // for each run of one font; nothing for an empty text.
    std::string ShowLine(std::string_view text, bool bold, std::int32_t size,
                         std::string& current);
    // Adds the objects of every font used to `document`; returns the font
    // resource dictionary naming them.
    std::string WriteObjects(PDFDoc& document) const;

private:
    struct Font;
    struct Placed {
        std::size_t FontIndex;
        std::uint32_t Glyph;
    };
    PDFFontSet();

    std::size_t AddFont(FontFace face);
    const Placed* Find(char32_t character, bool bold);

    std::vector<std::unique_ptr<Font>> fonts_;
    std::vector<std::size_t> regular_;
    std::vector<std::size_t> bold_;
    std::unordered_map<char32_t, Placed> placedRegular_;
    std::unordered_map<char32_t, Placed> placedBold_;
    bool subset_ = false;
};

}  // namespace pellora
