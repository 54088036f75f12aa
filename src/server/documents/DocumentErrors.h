// Error numbers the document writers raise themselves. Failures of a lower
// layer (definition attributes, the file system) keep their own numbers.
#pragma once

#include <cstdint>

namespace pellora {

// PDF objects and file assembly.
inline constexpr std::int32_t kErrorObjectNotFound = 50200;
inline constexpr std::int32_t kErrorPDFObjectNotFound = 50201;

// PDF definition.
inline constexpr std::int32_t kErrorPaperSize = 50300;
inline constexpr std::int32_t kErrorOrientation = 50301;
inline constexpr std::int32_t kErrorMargin = 50302;
// A number outside what its measure can hold (the definition getters raise
// the same number for text that is no number at all).
inline constexpr std::int32_t kErrorInvalidNumber = 50303;
// A page whose margins and font sizes leave no room for one line of text.
inline constexpr std::int32_t kErrorNoRoomForText = 50305;
// Object numbers are 16-bit: at most 16380 pages (two objects each, seven fixed).
inline constexpr std::int32_t kErrorTooManyPages = 50306;
// zlib could not deflate a page.
inline constexpr std::int32_t kErrorCompress = 50307;

// PDF header and footer lines.
inline constexpr std::int32_t kErrorFooterMargin = 50312;
inline constexpr std::int32_t kErrorHeaderMargin = 50313;
inline constexpr std::int32_t kErrorPosition = 50314;

// Text that is not UTF-8 (for RTF also text that has no Windows-1252 form).
inline constexpr std::int32_t kErrorNotWindows1252 = 50315;
// A font file that cannot be read or subset, or a font that is not installed.
inline constexpr std::int32_t kErrorFontFile = 50319;
// A character that no font of the document has a glyph for.
inline constexpr std::int32_t kErrorNoGlyph = 50320;
// A character of a right-to-left script, which the PDF writer does not shape.
inline constexpr std::int32_t kErrorRightToLeft = 50321;
// A colour text that is not made of \red, \green and \blue with their numbers.
inline constexpr std::int32_t kErrorRTFColor = 50317;
// The spreadsheet component refused a worksheet, a cell or the saving.
inline constexpr std::int32_t kErrorWorkbook = 50318;

}  // namespace pellora
