/*
 * Folds case byte by byte for ASCII letters, independent of the locale; the searches all rest on
 * EqualsIgnoreCase, and no call allocates a folded copy except LowerText and UpperText.
 */
#include "common/TextCase.h"

#include <algorithm>

namespace pellora {

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string LowerText(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = LowerChar(c);
    return lower;
}

std::string UpperText(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = UpperChar(c);
    return upper;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

std::size_t FindIgnoreCase(std::string_view text, std::string_view part, std::size_t from) {
    if (part.empty() || part.size() > text.size()) return std::string_view::npos;
    // A start too close to the end for the part to fit, or past it, yields npos.
    for (std::size_t at = from; at + part.size() <= text.size(); ++at)
        if (EqualsIgnoreCase(text.substr(at, part.size()), part)) return at;
    return std::string_view::npos;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    return FindIgnoreCase(text, part) != std::string_view::npos;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Replacing "x" with "xx" in "aXbx" gives "axxbxx". The original stays untouched until the last
// line, so positions remain valid throughout and both views may even point into it.
void ReplaceAllIgnoreCase(std::string& text, std::string_view find, std::string_view replacement) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = FindIgnoreCase(text, find); at != std::string_view::npos;
         at = FindIgnoreCase(text, find, from)) {
        result.append(text, from, at - from);
        result.append(replacement);
        from = at + find.size();
    }
    // A match always moves `from` beyond 0, because an empty `find` never matches.
    if (from == 0) return;
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

}  // namespace pellora
