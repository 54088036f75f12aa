#include "common/ImageSignature.h"

#include <array>
#include <cstdint>

namespace pellora {
namespace {

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// "BM" alone is too common a start for text: the header that follows must
// name one of the known sizes of the bitmap information header.
bool IsBitmap(std::string_view bytes) {
    constexpr std::size_t kFileHeaderBytes = 14;
    if (!StartsWith(bytes, "BM") || bytes.size() < kFileHeaderBytes + 4) return false;
    constexpr std::array<std::uint32_t, 8> kInfoHeaderSizes = {12, 16, 40, 52, 56, 64, 108, 124};
    const std::uint32_t infoSize = LittleEndian32(bytes, kFileHeaderBytes);
    for (const std::uint32_t size : kInfoHeaderSizes)
        if (infoSize == size) return true;
    return false;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text after `open` up to and past `close`; empty when it never closes.
std::string_view After(std::string_view text, std::string_view open, std::string_view close) {
    const std::size_t end = text.find(close, open.size());
    return end == std::string_view::npos ? std::string_view() : text.substr(end + close.size());
}

// Skips what may stand before the root element of an XML document: a byte
// order mark, blanks, the declaration, processing instructions, comments and
// the document type (whose internal subset may hold ">").
std::string_view BeforeRootElement(std::string_view text) {
    if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    for (;;) {
        while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
        if (StartsWith(text, "<?")) {
            text = After(text, "<?", "?>");
        } else if (StartsWith(text, "<!--")) {
            text = After(text, "<!--", "-->");
        } else if (StartsWith(text, "<!DOCTYPE")) {
            const std::size_t subset = text.find('[');
            const std::size_t close = text.find('>');
            if (subset != std::string_view::npos && subset < close) text = After(text.substr(subset), "[", "]");
            text = After(text, "", ">");
        } else {
            return text;
        }
    }
}

bool IsSvg(std::string_view bytes) {
    const std::string_view root = BeforeRootElement(bytes);
    if (!StartsWith(root, "<svg") || root.size() < 5) return false;
    const char next = root[4];
    return IsXmlSpace(next) || next == '>' || next == '/';
}

}  // namespace

std::string ImageMimeType(std::string_view bytes) {
    if (StartsWith(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (StartsWith(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
    if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) return "image/gif";
    if (bytes.size() >= 12 && StartsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (IsBitmap(bytes)) return "image/bmp";
    if (IsSvg(bytes)) return "image/svg+xml";
    return {};
}

}  // namespace pellora
