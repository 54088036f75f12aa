// Trimming, blank checks, splitting and joining of plain text. Every character
// set here is ASCII, so UTF-8 text is never cut inside a character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellora {

inline constexpr std::string_view kSpaces = " ";
inline constexpr std::string_view kBlanks = " \t";
// What isspace() accepts in the C locale.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";
inline constexpr std::string_view kLineEnds = "\r\n";

// `text` without any of `chars` at its ends (or at its start, or its end).
std::string_view Trim(std::string_view text, std::string_view chars);
std::string_view TrimStart(std::string_view text, std::string_view chars);
std::string_view TrimEnd(std::string_view text, std::string_view chars);

std::string_view TrimSpaces(std::string_view text);
std::string_view TrimBlanks(std::string_view text);

// Spaces and tabs only (or nothing).
bool IsBlankText(std::string_view text);

// Splits at every `separator`, keeping empty pieces; an empty text gives no
// pieces, and an empty separator gives the text whole.
std::vector<std::string> SplitText(std::string_view text, char separator);
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);

std::string JoinText(const std::vector<std::string>& pieces, std::string_view separator);

// `text` with each run of CR and LF turned into one blank: for a row of a
// result list, which must stay one row.
std::string OnOneLine(std::string_view text);

}  // namespace pellora
