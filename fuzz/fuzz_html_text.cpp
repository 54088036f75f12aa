// The plain-text alternative of an HTML body: the text is valid UTF-8 and the
// same however the body is cut into the pieces the converter is fed.
#include "common/Utf8Text.h"
#include "server/mail/HtmlToText.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces, the rest is the body.
    const std::size_t piece = 1 + data[0] % 61;
    const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = pellora::HtmlToText(html);
    if (!pellora::IsValidUtf8(whole)) std::abort();
    std::string fed;
    pellora::HtmlTextConverter converter([&fed](std::string_view text) { fed += text; });
    for (std::size_t at = 0; at < html.size(); at += piece) converter.Feed(html.substr(at, piece));
    converter.Finish();
    if (fed != whole) std::abort();
    return 0;
}
