// Text from callers (recipients, subjects, error texts) shown to a person on
// a terminal: control characters would be obeyed by the terminal (an
// "ESC ] 0;" retitles it, a CSI clears it), so they are shown escaped.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

enum class LineBreaks {
    Escaped,  // the text is one field of a line: "\n" is shown as \x0a
    Kept,     // the text is lines of its own
};

// The text with C0 controls other than tab (and line feed when kept), DEL
// and invalid UTF-8 bytes shown as \xNN, and C1 controls (U+0080 to U+009F)
// as \uNNNN. Everything else, backslashes included, is left as it is.
std::string ForTerminal(std::string_view text, LineBreaks breaks = LineBreaks::Escaped);

}  // namespace pellora
