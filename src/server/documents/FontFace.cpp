/*
 * Opens one face of a font file with FreeType, reads its names, outline kind and metrics into
 * plain fields, and maps characters to glyphs and glyphs to CIDs. FreeType is loaded at run time,
 * and every call goes through a table of function pointers built on first use. Open checks the
 * file size, starts a FreeType library, finds the wanted face, checks that it is usable, and hands
 * library and face to the returned object. Later glyph lookups work on that open face and on the
 * Unicode map Open selected.
 */
#include "server/documents/FontFace.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H
#include FT_FONT_FORMATS_H
#include FT_TRUETYPE_TABLES_H

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "common/Error.h"
#include "common/SharedLibrary.h"
#include "server/documents/DocumentErrors.h"

namespace pellora {
namespace {

// FreeType, loaded with the first embedded font: a request without a PDF
// document never maps it.
struct LibFreeType {
    // Must stay the first member: members are initialized in the order they are declared, and each
    // pointer below is looked up in this library.
    SharedLibrary library{"libfreetype.so.6"};
    // decltype takes the type from the FreeType header without calling the function, so each
    // pointer has the signature the header declares.
    decltype(&::FT_Done_Face) FT_Done_Face = library.Symbol<decltype(::FT_Done_Face)>("FT_Done_Face");
    decltype(&::FT_Done_FreeType) FT_Done_FreeType = library.Symbol<decltype(::FT_Done_FreeType)>("FT_Done_FreeType");
    decltype(&::FT_Get_CID_From_Glyph_Index) FT_Get_CID_From_Glyph_Index = library.Symbol<decltype(::FT_Get_CID_From_Glyph_Index)>("FT_Get_CID_From_Glyph_Index");
    decltype(&::FT_Get_CID_Is_Internally_CID_Keyed) FT_Get_CID_Is_Internally_CID_Keyed = library.Symbol<decltype(::FT_Get_CID_Is_Internally_CID_Keyed)>("FT_Get_CID_Is_Internally_CID_Keyed");
    decltype(&::FT_Get_Char_Index) FT_Get_Char_Index = library.Symbol<decltype(::FT_Get_Char_Index)>("FT_Get_Char_Index");
    decltype(&::FT_Get_Font_Format) FT_Get_Font_Format = library.Symbol<decltype(::FT_Get_Font_Format)>("FT_Get_Font_Format");
    decltype(&::FT_Get_Postscript_Name) FT_Get_Postscript_Name = library.Symbol<decltype(::FT_Get_Postscript_Name)>("FT_Get_Postscript_Name");
    decltype(&::FT_Get_Sfnt_Table) FT_Get_Sfnt_Table = library.Symbol<decltype(::FT_Get_Sfnt_Table)>("FT_Get_Sfnt_Table");
    decltype(&::FT_Init_FreeType) FT_Init_FreeType = library.Symbol<decltype(::FT_Init_FreeType)>("FT_Init_FreeType");
    decltype(&::FT_New_Face) FT_New_Face = library.Symbol<decltype(::FT_New_Face)>("FT_New_Face");
    decltype(&::FT_Select_Charmap) FT_Select_Charmap = library.Symbol<decltype(::FT_Select_Charmap)>("FT_Select_Charmap");
};

// A function-local static is initialized once even when several threads arrive together. If
// loading throws, the next call tries again.
const LibFreeType& FreeType() {
    // Never unloaded: what the library keeps for the life of the process
    // stays reachable from its own globals, as when it was linked.
    static const LibFreeType* const library = new LibFreeType;
    return *library;
}

struct LibraryCloser {
    void operator()(FT_Library library) const { FreeType().FT_Done_FreeType(library); }
};
struct FaceCloser {
    void operator()(FT_Face face) const { FreeType().FT_Done_Face(face); }
};
using LibraryHandle = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryCloser>;
using FaceHandle = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceCloser>;

// Returns the error instead of throwing it, so that the throw stands visibly at each call site.
PelloraError FontFileError(const std::filesystem::path& file, const std::string& why) {
    return PelloraError(kErrorFontFile, ServerSource("FontFace", "Open"),
                        fmt::format("The font file {} cannot be used: {}", file.string(), why));
}

// Runs before FreeType touches the file. The error_code overload lets a missing file be reported
// as kErrorFontFile, with the file's name, rather than as a filesystem exception.
void CheckFileSize(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) throw FontFileError(file, error.message());
    // The limit itself is accepted. Shifting right by 20 turns 67108864 bytes into the 64 of the
    // message.
    if (size > kMaxFontFileBytes)
        throw FontFileError(file, fmt::format("it is larger than {} MiB", kMaxFontFileBytes >> 20));
}

// The face belongs to the given library and must be closed before it.
FaceHandle OpenFace(FT_Library library, const std::filesystem::path& file, FT_Long index) {
    FT_Face face = nullptr;
    if (FreeType().FT_New_Face(library, file.c_str(), index, &face) != 0 || !face)
        throw FontFileError(file, "it is no TrueType or OpenType font FreeType can read");
    return FaceHandle(face);
}

// Only narrows FreeType's long to the 32-bit metric fields; the value is not scaled.
std::int32_t Scaled(FT_Long value) { return static_cast<std::int32_t>(value); }

}  // namespace

// Members are destroyed in reverse order, so the face closes before its library. The other way
// round, FT_Done_FreeType would already have freed the face that FT_Done_Face is given.
struct FontFace::Handles {
    LibraryHandle Library;
    FaceHandle Face;
};

// The move operations and the destructor are defined here because Handles is complete only in this
// file, and the unique_ptr needs the full type to delete it.
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

FontFace FontFace::Open(const std::filesystem::path& file, const std::string& family,
                        unsigned faceIndex) {
    CheckFileSize(file);
    FT_Library raw = nullptr;
    if (FreeType().FT_Init_FreeType(&raw) != 0) throw FontFileError(file, "FreeType could not start");
    auto handles = std::make_unique<Handles>();
    // From here on the library has an owner, so any of the throws below closes it.
    handles->Library.reset(raw);
    handles->Face = OpenFace(raw, file, faceIndex);
    if (!family.empty()) {
        // A collection holds several families: take the face that is the one asked for.
        const FT_Long faces = handles->Face->num_faces;
        FT_Long index = 0;
        // The comparison is exact, including case, and a face without a family name is no match.
        // In a file of four faces the search opens 1, 2 and 3 at most and raises the error when
        // the index reaches 4. Each assignment closes the face tried before.
        while (!handles->Face->family_name || family != handles->Face->family_name) {
            if (++index >= faces)
                throw FontFileError(file, "it holds no face of the family " + family);
            handles->Face = OpenFace(raw, file, index);
        }
        faceIndex = static_cast<unsigned>(index);
    }
    // Taken only after the search, which may have replaced and closed the face opened first.
    FT_Face face = handles->Face.get();
    // FreeType also reads Type 1 and bitmap fonts; this keeps only sfnt files with outlines.
    if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face))
        throw FontFileError(file, "it is no TrueType or OpenType font");
    // GlyphOf passes Unicode code points, which give the right glyphs only while this character
    // map is selected.
    if (FreeType().FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
        throw FontFileError(file, "it has no Unicode character map");

    FontFace font;
    font.file_ = file;
    font.faceIndex_ = faceIndex;
    // FreeType may return null for either name. The family falls back to the file name without its
    // extension, and the PostScript name to the family.
    font.family_ = face->family_name ? face->family_name : file.stem().string();
    const char* psName = FreeType().FT_Get_Postscript_Name(face);
    font.postScriptName_ = psName ? psName : font.family_;
    const char* format = FreeType().FT_Get_Font_Format(face);
    font.isCff_ = format && std::strcmp(format, "CFF") == 0;
    FT_Bool cidKeyed = 0;
    // Asked only for CFF fonts. A failing call counts as not CID-keyed, and CidOf then returns
    // glyph numbers unchanged.
    font.isCidKeyed_ = font.isCff_ && FreeType().FT_Get_CID_Is_Internally_CID_Keyed(face, &cidKeyed) == 0 &&
                       cidKeyed;
    font.isFixedPitch_ = FT_IS_FIXED_WIDTH(face);
    FontMetrics& metrics = font.metrics_;
    // All metrics are in font units, and UnitsPerEm gives their scale: 1536 in a face of 2048
    // units is 0.75 em.
    metrics.UnitsPerEm = face->units_per_EM;
    metrics.Ascender = face->ascender;
    metrics.Descender = face->descender;
    metrics.BoxLeft = Scaled(face->bbox.xMin);
    metrics.BoxBottom = Scaled(face->bbox.yMin);
    metrics.BoxRight = Scaled(face->bbox.xMax);
    metrics.BoxTop = Scaled(face->bbox.yMax);
    const auto* os2 = static_cast<const TT_OS2*>(FreeType().FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // The table pointer is null when the face has no OS/2 table, and the capital height exists
    // only from version 2 of it. In both cases the ascender takes its place.
    metrics.CapHeight = os2 && os2->version >= 2 ? os2->sCapHeight : face->ascender;
    font.handles_ = std::move(handles);
    return font;
}

std::optional<std::uint32_t> FontFace::GlyphOf(char32_t character) const {
    const FT_UInt glyph = FreeType().FT_Get_Char_Index(handles_->Face.get(), character);
    // Glyph 0 is the "missing glyph" shape, which FreeType returns for an unmapped character, so
    // it is reported as none.
    if (glyph == 0) return std::nullopt;
    return glyph;
}

std::uint32_t FontFace::CidOf(std::uint32_t glyph) const {
    if (!isCidKeyed_) return glyph;
    FT_UInt cid = 0;
    // A glyph whose CID cannot be read keeps its own number, so callers get no error from here.
    if (FreeType().FT_Get_CID_From_Glyph_Index(handles_->Face.get(), glyph, &cid) != 0) return glyph;
    return cid;
}

std::string FontFace::Describe() const {
    return fmt::format("{} ({})", family_, file_.string());
}

}  // namespace pellora
