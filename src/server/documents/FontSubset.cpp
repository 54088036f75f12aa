#include "server/documents/FontSubset.h"

#include <hb-subset.h>
#include <hb.h>

#include <memory>

#include "common/Error.h"
#include "server/documents/DocumentErrors.h"

namespace pellora {
namespace {

struct BlobCloser {
    void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
};
struct FaceCloser {
    void operator()(hb_face_t* face) const { hb_face_destroy(face); }
};
struct InputCloser {
    void operator()(hb_subset_input_t* input) const { hb_subset_input_destroy(input); }
};
struct PlanCloser {
    void operator()(hb_subset_plan_t* plan) const { hb_subset_plan_destroy(plan); }
};
using Blob = std::unique_ptr<hb_blob_t, BlobCloser>;
using Face = std::unique_ptr<hb_face_t, FaceCloser>;
using Input = std::unique_ptr<hb_subset_input_t, InputCloser>;
using Plan = std::unique_ptr<hb_subset_plan_t, PlanCloser>;

PelloraError SubsetError(const FontFace& face) {
    return PelloraError(kErrorFontFile, ServerSource("FontSubset", "SubsetFont"),
                        "The font " + face.Describe() + " could not be subset");
}

std::string BytesOf(hb_blob_t* blob) {
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob, &length);
    return data ? std::string(data, length) : std::string();
}

// The text is placed glyph by glyph, never shaped: the layout tables would
// only pull more glyphs into the subset.
void DropLayoutTables(hb_subset_input_t* input) {
    hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "kern", "morx", "mort"})
        hb_set_add(drop, hb_tag_from_string(tag, 4));
}

}  // namespace

FontSubset SubsetFont(const FontFace& face, const std::set<std::uint32_t>& glyphs) {
    const Blob file(hb_blob_create_from_file_or_fail(face.File().c_str()));
    if (!file) throw SubsetError(face);
    const Face whole(hb_face_create(file.get(), face.FaceIndex()));
    const Input input(hb_subset_input_create_or_fail());
    if (!whole || !input) throw SubsetError(face);
    hb_set_t* kept = hb_subset_input_glyph_set(input.get());
    hb_set_add(kept, 0);
    for (std::uint32_t glyph : glyphs) hb_set_add(kept, glyph);
    DropLayoutTables(input.get());

    const Plan plan(hb_subset_plan_create_or_fail(whole.get(), input.get()));
    if (!plan) throw SubsetError(face);
    const Face subset(hb_subset_plan_execute_or_fail(plan.get()));
    if (!subset) throw SubsetError(face);

    FontSubset result;
    const Blob program(face.IsCff() ? hb_face_reference_table(subset.get(), HB_TAG('C', 'F', 'F', ' '))
                                    : hb_face_reference_blob(subset.get()));
    result.Program = BytesOf(program.get());
    if (result.Program.empty()) throw SubsetError(face);
    const hb_map_t* mapping = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    for (std::uint32_t glyph : glyphs) {
        const hb_codepoint_t newGlyph = hb_map_get(mapping, glyph);
        if (newGlyph == HB_MAP_VALUE_INVALID) throw SubsetError(face);
        result.NewGlyphs[glyph] = newGlyph;
    }
    return result;
}

}  // namespace pellora
