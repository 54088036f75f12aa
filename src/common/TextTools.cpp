/*
 * Trims, splits, joins and flattens plain text. The trimming functions come down to TrimStart and
 * TrimEnd and return views into the caller's text, so a result lives no longer than that text.
 * Splitting, joining and flattening build new strings.
 */
#include "common/TextTools.h"

namespace pellora {

std::string_view TrimStart(std::string_view text, std::string_view chars) {
    // Text made up of `chars` alone finds nothing, and substr() would throw on npos, hence the
    // empty view.
    const std::size_t first = text.find_first_not_of(chars);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimEnd(std::string_view text, std::string_view chars) {
    const std::size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view chars) { return TrimEnd(TrimStart(text, chars), chars); }

std::string_view TrimSpaces(std::string_view text) { return Trim(text, kSpaces); }

std::string_view TrimBlanks(std::string_view text) { return Trim(text, kBlanks); }

bool IsBlankText(std::string_view text) { return text.find_first_not_of(kBlanks) == std::string_view::npos; }

std::vector<std::string> SplitText(std::string_view text, char separator) {
    // The view points at the parameter itself, which outlives the call; the pieces returned are
    // copies.
    return SplitText(text, std::string_view(&separator, 1));
}

// "a,,b" at "," gives "a", "" and "b"; "a," gives "a" and "".
std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    if (separator.empty()) return {std::string(text)};
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        // The search goes on past the whole separator, so matches never overlap: "xxx" at "xx"
        // gives "" and "x".
        start = end + separator.size();
    }
}

std::string JoinText(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += separator;
        joined += pieces[i];
    }
    return joined;
}

std::string OnOneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            line += text[i];
            continue;
        }
        while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
        // One blank for the whole run: "a\r\n\r\nb" gives "a b". A run at either end leaves a
        // blank there too.
        line += ' ';
    }
    return line;
}

}  // namespace pellora
