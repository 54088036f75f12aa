#include "server/documents/FontLookup.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <memory>

namespace pellora {
namespace {

struct ConfigCloser {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternCloser {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetCloser {
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetCloser {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

}  // namespace

std::optional<FontLocation> FindInstalledFont(const std::string& family, bool bold) {
    // A configuration of our own, so no global fontconfig state is shared
    // between the worker threads.
    const std::unique_ptr<FcConfig, ConfigCloser> config(FcInitLoadConfigAndFonts());
    if (!config) return std::nullopt;
    const std::unique_ptr<FcPattern, PatternCloser> pattern(FcPatternCreate());
    const std::unique_ptr<FcObjectSet, ObjectSetCloser> objects(
        FcObjectSetBuild(FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, nullptr));
    if (!pattern || !objects) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    const std::unique_ptr<FcFontSet, FontSetCloser> fonts(
        FcFontList(config.get(), pattern.get(), objects.get()));
    if (!fonts) return std::nullopt;

    const int wanted = bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
    std::optional<FontLocation> best;
    int bestDistance = 0;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        int weight = FC_WEIGHT_REGULAR;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
        FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight);
        const int distance = std::abs(weight - wanted);
        if (best && distance >= bestDistance) continue;
        best = FontLocation{reinterpret_cast<const char*>(file), static_cast<unsigned>(index)};
        bestDistance = distance;
    }
    return best;
}

}  // namespace pellora
