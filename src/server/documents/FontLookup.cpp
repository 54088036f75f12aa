/*
 * Finds the file and face index of an installed font by family name, choosing the upright face
 * whose weight is nearest to regular or bold. fontconfig is loaded at run time on the first lookup
 * and called through a table of function pointers. Each lookup loads a configuration, lists the
 * faces of the family, picks the closest and frees everything on return. An empty result means
 * that fontconfig gave no usable face or could not do its work.
 */
#include "server/documents/FontLookup.h"
#include "common/SharedLibrary.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <memory>

namespace pellora {
namespace {

// fontconfig, loaded with the first font looked up: a request without a PDF
// document never maps it nor the font files' libraries.
struct LibFontconfig {
    // Declared before the pointers because they are looked up in it while the members are
    // initialized in this order.
    SharedLibrary library{"libfontconfig.so.1"};
    decltype(&::FcConfigDestroy) FcConfigDestroy = library.Symbol<decltype(::FcConfigDestroy)>("FcConfigDestroy");
    decltype(&::FcFontList) FcFontList = library.Symbol<decltype(::FcFontList)>("FcFontList");
    decltype(&::FcFontSetDestroy) FcFontSetDestroy = library.Symbol<decltype(::FcFontSetDestroy)>("FcFontSetDestroy");
    decltype(&::FcInitLoadConfigAndFonts) FcInitLoadConfigAndFonts = library.Symbol<decltype(::FcInitLoadConfigAndFonts)>("FcInitLoadConfigAndFonts");
    decltype(&::FcObjectSetBuild) FcObjectSetBuild = library.Symbol<decltype(::FcObjectSetBuild)>("FcObjectSetBuild");
    decltype(&::FcObjectSetDestroy) FcObjectSetDestroy = library.Symbol<decltype(::FcObjectSetDestroy)>("FcObjectSetDestroy");
    decltype(&::FcPatternAddInteger) FcPatternAddInteger = library.Symbol<decltype(::FcPatternAddInteger)>("FcPatternAddInteger");
    decltype(&::FcPatternAddString) FcPatternAddString = library.Symbol<decltype(::FcPatternAddString)>("FcPatternAddString");
    decltype(&::FcPatternCreate) FcPatternCreate = library.Symbol<decltype(::FcPatternCreate)>("FcPatternCreate");
    decltype(&::FcPatternDestroy) FcPatternDestroy = library.Symbol<decltype(::FcPatternDestroy)>("FcPatternDestroy");
    decltype(&::FcPatternGetInteger) FcPatternGetInteger = library.Symbol<decltype(::FcPatternGetInteger)>("FcPatternGetInteger");
    decltype(&::FcPatternGetString) FcPatternGetString = library.Symbol<decltype(::FcPatternGetString)>("FcPatternGetString");
};

// The static is initialized once even when worker threads make their first lookups together.
const LibFontconfig& Fontconfig() {
    // Never unloaded: what the library keeps for the life of the process
    // stays reachable from its own globals, as when it was linked.
    static const LibFontconfig* const library = new LibFontconfig;
    return *library;
}

// These closers let unique_ptr free each fontconfig object on every return path; a null pointer is
// not passed to them.
struct ConfigCloser {
    void operator()(FcConfig* config) const { Fontconfig().FcConfigDestroy(config); }
};
struct PatternCloser {
    void operator()(FcPattern* pattern) const { Fontconfig().FcPatternDestroy(pattern); }
};
struct ObjectSetCloser {
    void operator()(FcObjectSet* set) const { Fontconfig().FcObjectSetDestroy(set); }
};
struct FontSetCloser {
    void operator()(FcFontSet* set) const { Fontconfig().FcFontSetDestroy(set); }
};

}  // namespace

// The configuration is loaded anew on each call, which is costly, so a caller with many lookups
// does well to keep the results.
std::optional<FontLocation> FindInstalledFont(const std::string& family, bool bold) {
    // A configuration of our own, so no global fontconfig state is shared
    // between the worker threads.
    const std::unique_ptr<FcConfig, ConfigCloser> config(Fontconfig().FcInitLoadConfigAndFonts());
    if (!config) return std::nullopt;
    const std::unique_ptr<FcPattern, PatternCloser> pattern(Fontconfig().FcPatternCreate());
    // The listed fonts carry only the properties named here, so one read in the loop below must
    // also be in this list. The null pointer ends the variable argument list.
    const std::unique_ptr<FcObjectSet, ObjectSetCloser> objects(
        Fontconfig().FcObjectSetBuild(FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, nullptr));
    if (!pattern || !objects) return std::nullopt;
    Fontconfig().FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Restricts the list to upright faces, so an italic is not returned even when the family has
    // nothing else.
    Fontconfig().FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    // FcFontList returns only fonts that match the pattern and substitutes no similar family. An
    // unknown family gives an empty list, and with it an empty result.
    const std::unique_ptr<FcFontSet, FontSetCloser> fonts(
        Fontconfig().FcFontList(config.get(), pattern.get(), objects.get()));
    if (!fonts) return std::nullopt;

    // Weight is a preference and not a filter. If bold (200) is wanted and the family has regular
    // (80) and demibold (180), the distances are 120 and 20 and demibold is taken. A family with
    // only a regular face still yields that one.
    const int wanted = bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
    std::optional<FontLocation> best;
    int bestDistance = 0;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        int weight = FC_WEIGHT_REGULAR;
        // The string belongs to the font set and must not be freed here. An entry without a file
        // name is of no use and is skipped.
        if (Fontconfig().FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        // The results of these two calls are not checked: a missing index or weight leaves the
        // defaults, face 0 and regular.
        Fontconfig().FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
        Fontconfig().FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight);
        const int distance = std::abs(weight - wanted);
        // On equal distance the face listed first stays. The test of best lets the first usable
        // face in whatever its distance, as bestDistance means nothing until then.
        if (best && distance >= bestDistance) continue;
        best = FontLocation{reinterpret_cast<const char*>(file), static_cast<unsigned>(index)};
        bestDistance = distance;
    }
    return best;
}

}  // namespace pellora
