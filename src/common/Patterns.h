// The pattern helpers: the first match of a regular expression (PCRE2, with
// lazy quantifiers, back-references, \s \S \W \d and classes), its capture
// groups, and the replacement of that first match. A pattern and a text may
// come from a caller, so the engine's match and depth limits apply: no
// pattern can hold a worker, and hitting a limit is a failure like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

struct PatternOptions {
    bool MultiLine = false;   // ^ and $ at every line
    bool IgnoreCase = false;
};

// Capture group `index` (1 for the first) of the first match; empty when
// nothing matches or the match has fewer groups.
std::string GetCapture(std::string_view pattern, std::string_view text, int index, PatternOptions options = {});

// Why the pattern does not compile ("missing closing parenthesis at offset
// 3"); nullopt when it does.
std::optional<std::string> PatternError(std::string_view pattern, PatternOptions options = {});

// Whether the pattern matches anywhere in the text.
bool IsMatch(std::string_view pattern, std::string_view text, PatternOptions options = {});

// Where the first match lies: its offset and length.
struct PatternMatch {
    std::size_t Offset = 0;
    std::size_t Length = 0;
};
std::optional<PatternMatch> FindPattern(std::string_view pattern, std::string_view text, PatternOptions options = {});

// The text with its first match replaced. In `replacement`, "$1" to "$9"
// stand for a group and "$&" for the whole match; any other "$" is itself.
std::string ReplacePattern(std::string_view pattern, std::string_view text, std::string_view replacement,
                           PatternOptions options = {});

}  // namespace pellora
