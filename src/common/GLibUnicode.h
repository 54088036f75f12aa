// GLib's Unicode tables (case folding, display width, script), loaded with
// the first character past ASCII that needs them: a run on ASCII text maps no
// GLib. Where GMime has already brought GLib in, loading finds that copy.
#pragma once

#include <glib.h>

namespace pellora {

struct GLibUnicode {
    decltype(&::g_utf8_casefold) Casefold;
    decltype(&::g_free) Free;
    decltype(&::g_unichar_iszerowidth) IsZeroWidth;
    decltype(&::g_unichar_iswide) IsWide;
    decltype(&::g_unichar_get_script) Script;
};

// Raises std::runtime_error, naming the library, when GLib cannot be loaded.
const GLibUnicode& LoadGLibUnicode();

}  // namespace pellora
