// One face of a TrueType or OpenType font file, read with FreeType: which
// glyph shows a character and the metrics the PDF font descriptor needs.
// FreeType is called from FontFace.cpp alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pellora {

struct FontMetrics {
    std::int32_t UnitsPerEm = 1000;
    std::int32_t Ascender = 0;
    std::int32_t Descender = 0;
    std::int32_t CapHeight = 0;
    std::int32_t BoxLeft = 0, BoxBottom = 0, BoxRight = 0, BoxTop = 0;
};

// Font files past this size are refused rather than read.
inline constexpr std::uintmax_t kMaxFontFileBytes = 64u << 20;

class FontFace {
public:
    // Opens face `faceIndex` of `file`; with `family`, the first face of the
    // file (a collection) whose family name it is. Raises kErrorFontFile,
    // naming the file, when it cannot be read or holds no such face.
    static FontFace Open(const std::filesystem::path& file, const std::string& family = {},
                         unsigned faceIndex = 0);

    FontFace(FontFace&&) noexcept;
    FontFace& operator=(FontFace&&) noexcept;
    ~FontFace();

    // The glyph that shows `character`; none when the face lacks it.
    std::optional<std::uint32_t> GlyphOf(char32_t character) const;
    // The CID of a glyph of a CID-keyed CFF font (its own number elsewhere).
    std::uint32_t CidOf(std::uint32_t glyph) const;

    // Outlines in a CFF table (embedded as CIDFontType0) rather than glyf.
    bool IsCff() const { return isCff_; }
    bool IsCidKeyed() const { return isCidKeyed_; }
    bool IsFixedPitch() const { return isFixedPitch_; }
    const FontMetrics& Metrics() const { return metrics_; }
    const std::string& Family() const { return family_; }
    const std::string& PostScriptName() const { return postScriptName_; }
    const std::filesystem::path& File() const { return file_; }
    unsigned FaceIndex() const { return faceIndex_; }
    // "Family (file)", for error texts.
    std::string Describe() const;

private:
    struct Handles;
    FontFace() = default;

    std::unique_ptr<Handles> handles_;
    std::filesystem::path file_;
    unsigned faceIndex_ = 0;
    std::string family_;
    std::string postScriptName_;
    bool isCff_ = false;
    bool isCidKeyed_ = false;
    bool isFixedPitch_ = false;
    FontMetrics metrics_;
};

}  // namespace pellora
