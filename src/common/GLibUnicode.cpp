#include "common/GLibUnicode.h"

#include "common/SharedLibrary.h"

namespace pellora {
namespace {

struct LoadedGLibUnicode {
    SharedLibrary Library{"libglib-2.0.so.0"};
    GLibUnicode Functions{
        Library.Symbol<decltype(::g_utf8_casefold)>("g_utf8_casefold"),
        Library.Symbol<decltype(::g_free)>("g_free"),
        Library.Symbol<decltype(::g_unichar_iszerowidth)>("g_unichar_iszerowidth"),
        Library.Symbol<decltype(::g_unichar_iswide)>("g_unichar_iswide"),
        Library.Symbol<decltype(::g_unichar_get_script)>("g_unichar_get_script"),
    };
};

}  // namespace

const GLibUnicode& LoadGLibUnicode() {
    // Never unloaded: GLib does not support it, and callers keep no handle.
    static const LoadedGLibUnicode* const loaded = new LoadedGLibUnicode;
    return loaded->Functions;
}

}  // namespace pellora
