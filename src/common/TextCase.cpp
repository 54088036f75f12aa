#include "common/TextCase.h"

#include "common/GLibUnicode.h"
#include "common/Utf8Text.h"

#include <algorithm>
#include <vector>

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

// The first byte in either case is found by the library's fast search, the
// rest compared only there: long texts are searched for placeholders.
std::size_t FindIgnoreCase(std::string_view text, std::string_view part, std::size_t from) {
    if (part.empty() || part.size() > text.size()) return std::string_view::npos;
    const char cases[] = {LowerChar(part[0]), UpperChar(part[0])};
    const std::string_view first(cases, 2);
    for (std::size_t at = text.find_first_of(first, from); at != std::string_view::npos && at + part.size() <= text.size();
         at = text.find_first_of(first, at + 1))
        if (EqualsIgnoreCase(text.substr(at, part.size()), part)) return at;
    return std::string_view::npos;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    return FindIgnoreCase(text, part) != std::string_view::npos;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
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

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void AppendFolded(std::string& out, std::string_view character) {
    if (character.size() == 1) {
        out += LowerChar(character[0]);
        return;
    }
    const GLibUnicode& glib = LoadGLibUnicode();
    gchar* folded = glib.Casefold(character.data(), static_cast<gssize>(character.size()));
    out += folded;
    glib.Free(folded);
}

// `text` folded, with the offset in `text` of every character that begins
// at each folded offset (npos inside a character's folding).
struct FoldedText {
    std::string Text;
    std::vector<std::size_t> Origin;
};

FoldedText Fold(std::string_view text) {
    FoldedText folded;
    folded.Text.reserve(text.size());
    folded.Origin.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        // Valid UTF-8 (the caller checked), so a character starts here.
        const std::size_t length = ReadUtf8Character(text.substr(at))->Length;
        AppendFolded(folded.Text, text.substr(at, length));
        folded.Origin.push_back(at);
        folded.Origin.resize(folded.Text.size(), std::string::npos);
        at += length;
    }
    folded.Origin.push_back(text.size());
    return folded;
}

}  // namespace

void ReplaceAllFoldingCase(std::string& text, std::string_view find, std::string_view replacement) {
    if (find.empty()) return;
    if ((IsAscii(find) && IsAscii(text)) || !IsValidUtf8(find) || !IsValidUtf8(text)) {
        ReplaceAllIgnoreCase(text, find, replacement);
        return;
    }
    const std::string needle = Fold(find).Text;
    const FoldedText haystack = Fold(text);
    std::string result;
    std::size_t copied = 0;  // in `text`
    for (std::size_t at = haystack.Text.find(needle); at != std::string::npos;) {
        const std::size_t end = at + needle.size();
        // A match must begin and end where whole characters do.
        if (haystack.Origin[at] == std::string::npos || haystack.Origin[end] == std::string::npos) {
            at = haystack.Text.find(needle, at + 1);
            continue;
        }
        result.append(text, copied, haystack.Origin[at] - copied);
        result.append(replacement);
        copied = haystack.Origin[end];
        at = haystack.Text.find(needle, end);
    }
    if (copied == 0 && result.empty()) return;
    result.append(text, copied, std::string::npos);
    text = std::move(result);
}

bool EqualsFoldingCase(std::string_view a, std::string_view b) {
    if ((IsAscii(a) && IsAscii(b)) || !IsValidUtf8(a) || !IsValidUtf8(b)) return EqualsIgnoreCase(a, b);
    return Fold(a).Text == Fold(b).Text;
}

}  // namespace pellora
