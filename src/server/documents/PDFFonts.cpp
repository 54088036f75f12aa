/*
 * Turns UTF-8 text into glyph codes of embedded font subsets and writes those fonts as PDF
 * objects. Named or Installed builds a regular and a bold chain of indexes into one font list; Use
 * then checks each text and records its glyphs per font. Subset cuts the fonts down to those
 * glyphs and fixes the codes, which ShowLine puts into page text and WriteObjects into the width
 * and Unicode tables. The order is therefore Use for all text, then Subset, then ShowLine and
 * WriteObjects. Character lookups are cached per weight, so the steps agree on the font and glyph
 * chosen.
 */
#include "server/documents/PDFFonts.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/Error.h"
#include "common/Utf8Text.h"
#include "server/documents/DocumentErrors.h"
#include "server/documents/FontLookup.h"
#include "server/documents/PDFDoc.h"
#include "server/documents/UnicodeTraits.h"

namespace pellora {
namespace {

// One column of the grid, in thousandths of the font size: Courier's width.
constexpr int kColumnWidth = 600;
// A ToUnicode CMap allows at most 100 entries in one bfchar block.
constexpr std::size_t kCMapBlock = 100;

// An indirect reference with generation 0: id 12 gives "12 0 R".
std::string Reference(std::int16_t id) { return std::to_string(id) + " 0 R"; }

// Names a character in error messages by number and by sight: 0xE9 gives "U+00E9 (é)". Four digits
// are the minimum, so characters above U+FFFF show five or six.
std::string CharacterName(char32_t character) {
    std::string text = fmt::format("U+{:04X} (", static_cast<std::uint32_t>(character));
    AppendUtf8(text, character);
    return text + ")";
}

// A PostScript name as a PDF name: letters, digits and a few marks only.
std::string PdfName(const std::string& name) {
    // A blank or slash would end the PDF name early, so such characters are dropped, not escaped.
    // A name with nothing left becomes "Font", as the text after the subset tag must not be empty.
    std::string clean;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') clean += c;
    return clean.empty() ? "Font" : clean;
}

// Six capitals told by the glyphs kept, so the same document gives the same file.
std::string SubsetTag(const std::string& name, const std::map<std::uint32_t, std::uint32_t>& glyphs) {
    std::uint64_t hash = 14695981039346656037ull;
    // Unsigned arithmetic wraps on overflow, so the result is well defined. The glyphs come from
    // an ordered map, which makes the hash independent of the order in which text was recorded.
    auto mix = [&hash](std::uint64_t value) { hash = (hash ^ value) * 1099511628211ull; };
    for (char c : name) mix(static_cast<unsigned char>(c));
    for (const auto& [glyph, code] : glyphs) mix(glyph);
    std::string tag;
    // Base 26 digits, lowest first, padded with A: a hash of 27 would give "BBAAAA".
    for (int i = 0; i < 6; ++i, hash /= 26) tag += static_cast<char>('A' + hash % 26);
    return tag;
}

// ToUnicode targets are UTF-16BE, so a character above U+FFFF needs a surrogate pair. U+1F600
// leaves 0xF600 after the subtraction, whose upper bits give D83D and lower ten bits DE00:
// "D83DDE00".
std::string Utf16Hex(char32_t character) {
    if (character < 0x10000) return fmt::format("{:04X}", static_cast<std::uint32_t>(character));
    const std::uint32_t value = static_cast<std::uint32_t>(character) - 0x10000;
    return fmt::format("{:04X}{:04X}", 0xD800 + (value >> 10), 0xDC00 + (value & 0x3FF));
}

// Converts font units to the 1000 units per em of PDF font metrics. The factor 1000.0 keeps the
// division in floating point: 1556 at 2048 units gives 759.77, rounded to 760. `unitsPerEm` must
// not be zero.
std::int32_t InThousandths(std::int32_t value, std::int32_t unitsPerEm) {
    return static_cast<std::int32_t>(std::lround(value * 1000.0 / unitsPerEm));
}

// Serves only Named, since the error blames the fontfamily attribute; Installed does its own
// lookups and words its own error.
FontFace OpenInstalled(const std::string& family, bool bold) {
    const std::optional<FontLocation> location = FindInstalledFont(family, bold);
    if (!location)
        throw PelloraError(kErrorFontFile, ServerSource("PDFFontSet", "Named"),
                           "The font family " + family + " named by the fontfamily attribute is not installed");
    return FontFace::Open(location->File, {}, location->FaceIndex);
}

}  // namespace

std::u32string ShownCharacters(std::string_view utf8) {
    std::u32string shown;
    // A character takes at least one byte, so the byte count is an upper bound.
    shown.reserve(utf8.size());
    while (!utf8.empty()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(utf8);
        // A byte that starts no valid character is skipped without showing anything, and reading
        // resumes at the next byte.
        if (!character) {
            utf8.remove_prefix(1);
            continue;
        }
        utf8.remove_prefix(character->Length);
        const char32_t c = character->CodePoint;
        // Replacement is one for one, which is how CR LF becomes two blanks. The range stops
        // before 0xA0, so a no-break space stays itself and needs a glyph.
        shown += (c < 0x20 || (c >= 0x7F && c < 0xA0)) ? U' ' : c;
    }
    return shown;
}

// One face with what the document uses of it. `Used` grows through Use; `Kept` and `Tag` are
// filled by Subset and stay empty for a font no text needed.
struct PDFFontSet::Font {
    FontFace Face;
    std::string Name;  // in the page resources
    // Glyph of the whole font: the character it shows and its columns.
    std::map<std::uint32_t, std::pair<char32_t, int>> Used;
    FontSubset Kept;
    std::string Tag;

    std::uint32_t CodeOf(std::uint32_t glyph) const {
        // A CID-keyed CFF font is reached by CID through its charset, which
        // the subset keeps; any other font by the subset's glyph number.
        if (Face.IsCidKeyed()) return Face.CidOf(glyph);
        // Throws std::out_of_range for a glyph that is not in the subset, so the glyph must have
        // been recorded before Subset ran.
        return Kept.NewGlyphs.at(glyph);
    }
};

// Defined here because Font is complete only in this file, and destroying the unique_ptr elements
// needs the complete type.
PDFFontSet::PDFFontSet() = default;
PDFFontSet::~PDFFontSet() = default;

// Returns the index that the chains and the lookup caches store. Fonts are only appended, so an
// index stays valid. The resource name is the index plus three: the first font is F3.
std::size_t PDFFontSet::AddFont(FontFace face) {
    auto font = std::make_unique<Font>(Font{std::move(face), {}, {}, {}, {}});
    font->Name = "F" + std::to_string(fonts_.size() + 3);
    fonts_.push_back(std::move(font));
    return fonts_.size() - 1;
}

// A font file given without a bold one serves both weights. With neither file given, both weights
// are looked up by family; a bold file alone replaces just the bold lookup.
std::unique_ptr<PDFFontSet> PDFFontSet::Named(const PDFDef& def) {
    std::unique_ptr<PDFFontSet> set(new PDFFontSet());
    const std::size_t regular = def.FontFile.empty()
                                    ? set->AddFont(OpenInstalled(def.FontFamily, false))
                                    : set->AddFont(FontFace::Open(def.FontFile, def.FontFamily));
    std::size_t bold = regular;
    if (!def.BoldFontFile.empty())
        bold = set->AddFont(FontFace::Open(def.BoldFontFile, def.FontFamily));
    else if (def.FontFile.empty()) {
        FontFace boldFace = OpenInstalled(def.FontFamily, true);
        const FontFace& regularFace = set->fonts_[regular]->Face;
        // The lookup may return the same face for both weights. Sharing one entry then keeps the
        // font from being embedded twice.
        if (boldFace.File() != regularFace.File() || boldFace.FaceIndex() != regularFace.FaceIndex())
            bold = set->AddFont(std::move(boldFace));
    }
    // Each chain holds a single font, so a character it lacks has no fallback and Check raises an
    // error.
    set->regular_ = {regular};
    set->bold_ = {bold};
    return set;
}

std::unique_ptr<PDFFontSet> PDFFontSet::Installed(char32_t reason) {
    std::unique_ptr<PDFFontSet> set(new PDFFontSet());
    // A family missing in one weight takes the other weight's face.
    auto add = [&set](const char* family) -> std::optional<std::pair<std::size_t, std::size_t>> {
        const std::optional<FontLocation> regular = FindInstalledFont(family, false);
        if (!regular) return std::nullopt;
        const std::size_t regularIndex = set->AddFont(FontFace::Open(regular->File, {}, regular->FaceIndex));
        const std::optional<FontLocation> bold = FindInstalledFont(family, true);
        // With no separate bold face, the regular index is returned for both weights and one
        // subset covers them.
        if (!bold || (bold->File == regular->File && bold->FaceIndex == regular->FaceIndex))
            return std::make_pair(regularIndex, regularIndex);
        return std::make_pair(regularIndex, set->AddFont(FontFace::Open(bold->File, {}, bold->FaceIndex)));
    };
    // The main family is mandatory, and `reason` tells the user which character made embedded
    // fonts necessary.
    const auto main = add(kDefaultFontFamily);
    if (!main)
        throw PelloraError(
            kErrorFontFile, ServerSource("PDFFontSet", "Installed"),
            fmt::format("The text holds the character {}, which the PDF standard fonts lack, and the "
                        "font {} (Debian package fonts-dejavu-core) is not installed",
                        CharacterName(reason), kDefaultFontFamily));
    set->regular_ = {main->first};
    set->bold_ = {main->second};
    // The wide family is optional; without it, characters the main font lacks are refused later by
    // Check. It is appended after the main font, so it supplies only what that one does not have.
    if (const auto wide = add(kDefaultWideFontFamily)) {
        set->regular_.push_back(wide->first);
        set->bold_.push_back(wide->second);
    }
    return set;
}

// Looks in the weight's cache, then through its chain in order. The returned pointer stays valid
// while more characters are cached, because unordered_map does not move its elements on rehash. A
// miss is not cached, so it searches the chain again.
const PDFFontSet::Placed* PDFFontSet::Find(char32_t character, bool bold) {
    auto& placed = bold ? placedBold_ : placedRegular_;
    if (const auto found = placed.find(character); found != placed.end()) return &found->second;
    for (std::size_t index : bold ? bold_ : regular_) {
        if (const std::optional<std::uint32_t> glyph = fonts_[index]->Face.GlyphOf(character))
            return &placed.emplace(character, Placed{index, *glyph}).first->second;
    }
    return nullptr;
}

void PDFFontSet::Check(std::string_view text, bool bold) {
    for (char32_t character : ShownCharacters(text)) {
        // Tested before the font lookup: a right-to-left character is refused even when a font has
        // its glyph.
        if (IsRightToLeft(character))
            throw PelloraError(kErrorRightToLeft, ServerSource("PDFFontSet", "Check"),
                               "The text holds the character " + CharacterName(character) +
                                   ", which is written right to left; PDF documents show text "
                                   "left to right only and cannot shape or reorder it");
        if (Find(character, bold)) continue;
        std::string fonts;
        for (std::size_t index : bold ? bold_ : regular_)
            fonts += (fonts.empty() ? "" : " nor in ") + fonts_[index]->Face.Describe();
        throw PelloraError(kErrorNoGlyph, ServerSource("PDFFontSet", "Check"),
                           "The character " + CharacterName(character) + " is not in the font " + fonts);
    }
}

void PDFFontSet::Use(std::string_view text, bool bold) {
    // Throws before anything is recorded, so a refused text leaves no glyphs behind, and the Find
    // below cannot return null.
    Check(text, bold);
    for (char32_t character : ShownCharacters(text)) {
        const Placed& placed = *Find(character, bold);
        // The first character recorded for a glyph stays. If a font draws Latin A and Greek Alpha
        // with one glyph, whichever came first is what copying and searching yield for both.
        fonts_[placed.FontIndex]->Used.emplace(placed.Glyph,
                                               std::make_pair(character, CharacterColumns(character)));
    }
}

void PDFFontSet::Subset() {
    for (const auto& font : fonts_) {
        // WriteObjects skips fonts by the same test, so an unused font has neither subset nor
        // objects.
        if (font->Used.empty()) continue;
        std::set<std::uint32_t> glyphs;
        for (const auto& [glyph, shown] : font->Used) glyphs.insert(glyph);
        font->Kept = SubsetFont(font->Face, glyphs);
        font->Tag = SubsetTag(font->Face.PostScriptName(), font->Kept.NewGlyphs);
    }
    subset_ = true;
}

// `current` carries the selected font from one call to the next. A change of size alone writes no
// Tf, so the caller must clear it when the size changes, and also at a new page, whose content
// stream starts with no font selected.
std::string PDFFontSet::ShowLine(std::string_view text, bool bold, std::int32_t size,
                                 std::string& current) {
    if (!subset_) throw std::logic_error("PDF line shown before the fonts were subset");
    std::string shown;
    std::string codes;
    auto endRun = [&] {
        if (!codes.empty()) shown += " <" + codes + "> Tj";
        codes.clear();
    };
    for (char32_t character : ShownCharacters(text)) {
        const Placed* placed = Find(character, bold);
        if (!placed) throw std::logic_error("PDF character shown without being checked");
        const Font& font = *fonts_[placed->FontIndex];
        if (font.Name != current) {
            // The pending codes belong to the previous font and must be shown before Tf switches.
            // With size 10, code 0024 in F3 followed by 0101 in F4 gives " /F3 10 Tf <0024> Tj /F4
            // 10 Tf <0101> Tj".
            endRun();
            shown += " /" + font.Name + " " + std::to_string(size) + " Tf";
            current = font.Name;
        }
        // Four hex digits make the two-byte code that Identity-H reads as a CID.
        codes += fmt::format("{:04X}", font.CodeOf(placed->Glyph));
    }
    endRun();
    return shown;
}

namespace {

// "[c [w w w] c [w]]": the widths of runs of consecutive codes.
std::string WidthArray(const std::map<std::uint32_t, int>& widths) {
    // Relies on the map's ascending codes to find runs. Codes 3 and 4 of width 600 and code 9 of
    // width 1200 give "[3 [600 600] 9 [1200]]"; an empty map gives "[]".
    std::string array = "[";
    std::optional<std::uint32_t> previous;
    for (const auto& [code, width] : widths) {
        if (!previous || code != *previous + 1)
            array += (previous ? "] " : "") + std::to_string(code) + " [";
        else
            array += " ";
        array += std::to_string(width);
        previous = code;
    }
    return array + (previous ? "]]" : "]");
}

std::string ToUnicodeCMap(const std::map<std::uint32_t, char32_t>& characters) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    auto entry = characters.begin();
    while (entry != characters.end()) {
        // Each block announces its exact entry count, so the last one takes the remainder: 250
        // characters make blocks of 100, 100 and 50.
        const std::size_t count =
            std::min<std::size_t>(kCMapBlock, static_cast<std::size_t>(std::distance(entry, characters.end())));
        cmap += std::to_string(count) + " beginbfchar\n";
        for (std::size_t i = 0; i < count; ++i, ++entry)
            cmap += fmt::format("<{:04X}> <{}>\n", entry->first, Utf16Hex(entry->second));
        cmap += "endbfchar\n";
    }
    return cmap + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

}  // namespace

// Must follow Subset, which supplies the program, tag and codes used here. For each font the
// objects are created so that whatever is referred to already has its number: program, descriptor,
// CIDFont, ToUnicode, then the Type 0 font that the resources name.
std::string PDFFontSet::WriteObjects(PDFDoc& document) const {
    std::string resources = "/Font <<";
    for (const auto& font : fonts_) {
        if (font->Used.empty()) continue;
        const FontFace& face = font->Face;
        // The descriptor, CIDFont and Type 0 font must all carry this same tagged name, which
        // marks the font as a subset.
        const std::string baseFont = font->Tag + "+" + PdfName(face.PostScriptName());

        PDFObject& program = document.NewObject(PDFObjectType::FontFile);
        const std::string deflated = DeflateBytes(font->Kept.Program);
        program.AddToContent("<<");
        // /Length counts the deflated bytes as stored, while /Length1 gives the TrueType program's
        // size after inflating.
        program.AddToContent("/Length " + std::to_string(deflated.size()));
        program.AddToContent("/Filter /FlateDecode");
        if (face.IsCff())
            program.AddToContent("/Subtype /CIDFontType0C");
        else
            program.AddToContent("/Length1 " + std::to_string(font->Kept.Program.size()));
        program.AddToContent(">>");
        program.SetStreamData(deflated);

        const FontMetrics& m = face.Metrics();
        auto scaled = [&m](std::int32_t value) { return std::to_string(InThousandths(value, m.UnitsPerEm)); };
        PDFObject& descriptor = document.NewObject(PDFObjectType::FontDescriptor);
        descriptor.AddToContent("<<");
        descriptor.AddToContent("/Type /FontDescriptor");
        descriptor.AddToContent("/FontName /" + baseFont);
        // Symbolic (4): the glyphs are reached by code, not by a standard encoding.
        descriptor.AddToContent("/Flags " + std::to_string(face.IsFixedPitch() ? 5 : 4));
        descriptor.AddToContent("/FontBBox [" + scaled(m.BoxLeft) + " " + scaled(m.BoxBottom) + " " +
                                scaled(m.BoxRight) + " " + scaled(m.BoxTop) + "]");
        descriptor.AddToContent("/ItalicAngle 0");
        descriptor.AddToContent("/Ascent " + scaled(m.Ascender));
        descriptor.AddToContent("/Descent " + scaled(m.Descender));
        descriptor.AddToContent("/CapHeight " + scaled(m.CapHeight));
        descriptor.AddToContent("/StemV 80");
        // The key must match the kind of program: FontFile3 for CFF, whose stream carries a
        // subtype, and FontFile2 for TrueType.
        descriptor.AddToContent(std::string(face.IsCff() ? "/FontFile3 " : "/FontFile2 ") +
                                Reference(program.ID()));
        descriptor.AddToContent(">>");

        // Both tables are rekeyed from glyphs to the codes ShowLine writes, and the maps sort by
        // code as WidthArray needs. Two columns give a width of 1200.
        std::map<std::uint32_t, int> widths;
        std::map<std::uint32_t, char32_t> characters;
        for (const auto& [glyph, shown] : font->Used) {
            const std::uint32_t code = font->CodeOf(glyph);
            widths[code] = shown.second * kColumnWidth;
            characters[code] = shown.first;
        }
        PDFObject& cidFont = document.NewObject(PDFObjectType::CIDFont);
        cidFont.AddToContent("<<");
        cidFont.AddToContent("/Type /Font");
        cidFont.AddToContent(face.IsCff() ? "/Subtype /CIDFontType0" : "/Subtype /CIDFontType2");
        cidFont.AddToContent("/BaseFont /" + baseFont);
        cidFont.AddToContent("/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>");
        cidFont.AddToContent("/FontDescriptor " + Reference(descriptor.ID()));
        cidFont.AddToContent("/DW " + std::to_string(kColumnWidth));
        cidFont.AddToContent("/W " + WidthArray(widths));
        // Applies to TrueType only, where the codes are already the subset's glyph numbers and
        // need no translation.
        if (!face.IsCff()) cidFont.AddToContent("/CIDToGIDMap /Identity");
        cidFont.AddToContent(">>");

        PDFObject& toUnicode = document.NewObject(PDFObjectType::ToUnicode);
        const std::string cmap = ToUnicodeCMap(characters);
        toUnicode.AddToContent("<<");
        // This stream is stored without a filter, so its length is the plain text size.
        toUnicode.AddToContent("/Length " + std::to_string(cmap.size()));
        toUnicode.AddToContent(">>");
        toUnicode.SetStreamData(cmap);

        PDFObject& type0 = document.NewObject(PDFObjectType::Font);
        type0.AddToContent("<<");
        type0.AddToContent("/Type /Font");
        type0.AddToContent("/Subtype /Type0");
        type0.AddToContent("/BaseFont /" + baseFont);
        type0.AddToContent("/Encoding /Identity-H");
        type0.AddToContent("/DescendantFonts [" + Reference(cidFont.ID()) + "]");
        type0.AddToContent("/ToUnicode " + Reference(toUnicode.ID()));
        type0.AddToContent(">>");
        resources += " /" + font->Name + " " + Reference(type0.ID());
    }
    return resources + " >>";
}

}  // namespace pellora
