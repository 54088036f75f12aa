// Comparing and searching text without regard to letter case. Only ASCII
// letters are folded, as every name the system compares this way (sections,
// files, markers, keywords) is ASCII; names that come from data (the columns
// of a merge) are compared by Unicode case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

char LowerChar(char c);
char UpperChar(char c);
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Position of the first `part` at or after `from`; npos when there is none or `part` is empty.
std::size_t FindIgnoreCase(std::string_view text, std::string_view part, std::size_t from = 0);
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

// Replaces every occurrence of `find` in one left-to-right pass: replaced text
// is never searched again. An empty `find` replaces nothing.
void ReplaceAllIgnoreCase(std::string& text, std::string_view find, std::string_view replacement);

// The same with Unicode case folding, so "{émail}" finds "{Émail}" and
// "{STRASSE}" finds "{Straße}". Text that is not valid UTF-8 is compared by
// ASCII letters only.
void ReplaceAllFoldingCase(std::string& text, std::string_view find, std::string_view replacement);

// Whether two names from data are the same by Unicode case folding ("Umsatz
// Ä" and "umsatz ä"); text that is not valid UTF-8 by ASCII letters only.
bool EqualsFoldingCase(std::string_view a, std::string_view b);

}  // namespace pellora
