/*
 * Turns the raw bytes of a page into UTF-8. PageText tries the evidence in order: a byte order
 * mark, then the declared charset, then whether the bytes are valid UTF-8. Where a conversion
 * fails it moves on to the next step, and Windows-1252 comes last, so bad input does not raise an
 * error here.
 */
#include "server/content/PageText.h"

#include "common/Patterns.h"
#include "common/TextCase.h"
#include "common/Utf8Text.h"
#include "common/Windows1252.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace pellora {
namespace {

// The bytes in `charset` as UTF-8; none when iconv does not know the charset
// or the bytes are not in it.
struct IconvCloser {
    void operator()(void* converter) const { ::iconv_close(static_cast<iconv_t>(converter)); }
};

std::optional<std::string> Convert(std::string_view bytes, const std::string& charset) {
    iconv_t opened = ::iconv_open("UTF-8", charset.c_str());
    // Tested before the unique_ptr takes over, which would treat -1 as a converter to be closed.
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    const std::unique_ptr<void, IconvCloser> converter(opened);
    std::string out;
    out.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = ::iconv(opened, &in, &inLeft, &to, &outLeft);
    // Covers bytes that are invalid in the charset, a character cut off at the end and an output
    // buffer that is too small; partial output is dropped.
    if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

std::string DeclaredCharset(std::string_view bytes, std::string_view contentType) {
    const PatternOptions caseless{false, true};
    // The HTTP header wins over the page: "text/html; charset=utf-8" gives "utf-8" without a look
    // at the bytes.
    std::string charset = GetCapture("charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)", contentType, 1, caseless);
    if (!charset.empty()) return charset;
    // A meta element near the top of the page: <meta charset="..."> or http-equiv's content.
    const std::string_view head = bytes.substr(0, 4096);
    return GetCapture("<meta[^>]*?charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)", head, 1, caseless);
}

}  // namespace

std::string BytesToText(std::string_view bytes) { return Windows1252ToUtf8(bytes); }

std::string PageText(std::string_view bytes, std::string_view contentType) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        const std::string_view rest = bytes.substr(3);
        return IsValidUtf8(rest) ? std::string(rest) : BytesToText(rest);
    }
    if (bytes.starts_with("\xFF\xFE")) {
        // The mark is cut off first, as a converter with a fixed byte order would keep it as a
        // character.
        if (std::optional<std::string> text = Convert(bytes.substr(2), "UTF-16LE")) return *text;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        if (std::optional<std::string> text = Convert(bytes.substr(2), "UTF-16BE")) return *text;
    }
    const std::string charset = LowerText(DeclaredCharset(bytes, contentType));
    if (charset == "utf-8" || charset == "utf8") {
        // A false declaration falls through: a lone byte 0xE9 declared as UTF-8 is invalid and
        // ends up as "é" by way of Windows-1252.
        if (IsValidUtf8(bytes)) return std::string(bytes);
    } else if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
               charset == "windows-1252" || charset == "cp1252") {
        return BytesToText(bytes);  // as browsers read them
    } else if (!charset.empty()) {
        if (std::optional<std::string> text = Convert(bytes, charset)) return *text;
    }
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return BytesToText(bytes);
}

}  // namespace pellora
