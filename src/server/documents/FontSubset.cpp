/*
 * Cuts a font file down to the glyphs a document uses, through HarfBuzz libraries opened at run
 * time. Calls go through the one function table that HarfBuzz() returns, and the closers release
 * objects through the same table. SubsetFont turns the file into a face, plans the subset,
 * executes the plan, then copies out the font bytes and the old-to-new glyph numbers. A failure in
 * any of those steps raises the same kErrorFontFile error, and the unique_ptr owners release what
 * was created so far.
 */
#include "server/documents/FontSubset.h"

#include <hb-subset.h>
#include <hb.h>

#include <memory>

#include "common/Error.h"
#include "common/SharedLibrary.h"
#include "server/documents/DocumentErrors.h"

namespace pellora {
namespace {

// HarfBuzz and its subsetter, loaded with the first embedded font: a request
// without a PDF document never maps them, nor what they pull in.
struct LibHarfBuzz {
    // Declared before the pointers because members are initialised in order of declaration, and
    // each pointer below is looked up in one of these two libraries.
    SharedLibrary core{"libharfbuzz.so.0"};
    SharedLibrary subsetter{"libharfbuzz-subset.so.0"};
    // The :: picks HarfBuzz's own declaration, since the member has the same name. Calls are thus
    // checked against the header's signature, but the name in the string must be kept equal by
    // hand.
    decltype(&::hb_blob_create_from_file_or_fail) hb_blob_create_from_file_or_fail = core.Symbol<decltype(::hb_blob_create_from_file_or_fail)>("hb_blob_create_from_file_or_fail");
    decltype(&::hb_blob_destroy) hb_blob_destroy = core.Symbol<decltype(::hb_blob_destroy)>("hb_blob_destroy");
    decltype(&::hb_blob_get_data) hb_blob_get_data = core.Symbol<decltype(::hb_blob_get_data)>("hb_blob_get_data");
    decltype(&::hb_face_create) hb_face_create = core.Symbol<decltype(::hb_face_create)>("hb_face_create");
    decltype(&::hb_face_destroy) hb_face_destroy = core.Symbol<decltype(::hb_face_destroy)>("hb_face_destroy");
    decltype(&::hb_face_reference_blob) hb_face_reference_blob = core.Symbol<decltype(::hb_face_reference_blob)>("hb_face_reference_blob");
    decltype(&::hb_face_reference_table) hb_face_reference_table = core.Symbol<decltype(::hb_face_reference_table)>("hb_face_reference_table");
    decltype(&::hb_map_get) hb_map_get = core.Symbol<decltype(::hb_map_get)>("hb_map_get");
    decltype(&::hb_set_add) hb_set_add = core.Symbol<decltype(::hb_set_add)>("hb_set_add");
    decltype(&::hb_tag_from_string) hb_tag_from_string = core.Symbol<decltype(::hb_tag_from_string)>("hb_tag_from_string");
    decltype(&::hb_subset_input_create_or_fail) hb_subset_input_create_or_fail = subsetter.Symbol<decltype(::hb_subset_input_create_or_fail)>("hb_subset_input_create_or_fail");
    decltype(&::hb_subset_input_destroy) hb_subset_input_destroy = subsetter.Symbol<decltype(::hb_subset_input_destroy)>("hb_subset_input_destroy");
    decltype(&::hb_subset_input_glyph_set) hb_subset_input_glyph_set = subsetter.Symbol<decltype(::hb_subset_input_glyph_set)>("hb_subset_input_glyph_set");
    decltype(&::hb_subset_input_set) hb_subset_input_set = subsetter.Symbol<decltype(::hb_subset_input_set)>("hb_subset_input_set");
    decltype(&::hb_subset_plan_create_or_fail) hb_subset_plan_create_or_fail = subsetter.Symbol<decltype(::hb_subset_plan_create_or_fail)>("hb_subset_plan_create_or_fail");
    decltype(&::hb_subset_plan_destroy) hb_subset_plan_destroy = subsetter.Symbol<decltype(::hb_subset_plan_destroy)>("hb_subset_plan_destroy");
    decltype(&::hb_subset_plan_execute_or_fail) hb_subset_plan_execute_or_fail = subsetter.Symbol<decltype(::hb_subset_plan_execute_or_fail)>("hb_subset_plan_execute_or_fail");
    decltype(&::hb_subset_plan_old_to_new_glyph_mapping) hb_subset_plan_old_to_new_glyph_mapping = subsetter.Symbol<decltype(::hb_subset_plan_old_to_new_glyph_mapping)>("hb_subset_plan_old_to_new_glyph_mapping");
};

// The first call loads the libraries, and threads arriving meanwhile wait for it. If the
// constructor throws, the static stays uninitialised and the next call tries again.
const LibHarfBuzz& HarfBuzz() {
    // Never unloaded: what the library keeps for the life of the process
    // stays reachable from its own globals, as when it was linked.
    static const LibHarfBuzz* const library = new LibHarfBuzz;
    return *library;
}

// unique_ptr does not run a deleter on null, so a create call that failed leaves nothing to
// release.
struct BlobCloser {
    void operator()(hb_blob_t* blob) const { HarfBuzz().hb_blob_destroy(blob); }
};
struct FaceCloser {
    void operator()(hb_face_t* face) const { HarfBuzz().hb_face_destroy(face); }
};
struct InputCloser {
    void operator()(hb_subset_input_t* input) const { HarfBuzz().hb_subset_input_destroy(input); }
};
struct PlanCloser {
    void operator()(hb_subset_plan_t* plan) const { HarfBuzz().hb_subset_plan_destroy(plan); }
};
using Blob = std::unique_ptr<hb_blob_t, BlobCloser>;
using Face = std::unique_ptr<hb_face_t, FaceCloser>;
using Input = std::unique_ptr<hb_subset_input_t, InputCloser>;
using Plan = std::unique_ptr<hb_subset_plan_t, PlanCloser>;

// Returns the error instead of throwing it, so that each failing step in SubsetFont shows its own
// throw.
PelloraError SubsetError(const FontFace& face) {
    return PelloraError(kErrorFontFile, ServerSource("FontSubset", "SubsetFont"),
                        "The font " + face.Describe() + " could not be subset");
}

// Copies the bytes, because the blob's data lives only as long as the blob. The explicit length
// keeps zero bytes inside a font; null data becomes an empty string, which SubsetFont treats as a
// failure.
std::string BytesOf(hb_blob_t* blob) {
    unsigned length = 0;
    const char* data = HarfBuzz().hb_blob_get_data(blob, &length);
    return data ? std::string(data, length) : std::string();
}

// The text is placed glyph by glyph, never shaped: the layout tables would
// only pull more glyphs into the subset.
void DropLayoutTables(hb_subset_input_t* input) {
    // The set belongs to the input and must not be destroyed here. Adding to it leaves the tables
    // it already names in place.
    hb_set_t* drop = HarfBuzz().hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    // With GSUB kept, for example, a subset asked for f and i could also take in their ligature.
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "kern", "morx", "mort"})
        HarfBuzz().hb_set_add(drop, HarfBuzz().hb_tag_from_string(tag, 4));
}

}  // namespace

// Planning and executing are separate steps because the plan is what holds the glyph mapping read
// at the end.
FontSubset SubsetFont(const FontFace& face, const std::set<std::uint32_t>& glyphs) {
    const Blob file(HarfBuzz().hb_blob_create_from_file_or_fail(face.File().c_str()));
    if (!file) throw SubsetError(face);
    // The index matters for a collection file, where it selects one of several fonts.
    const Face whole(HarfBuzz().hb_face_create(file.get(), face.FaceIndex()));
    const Input input(HarfBuzz().hb_subset_input_create_or_fail());
    if (!whole || !input) throw SubsetError(face);
    // Borrowed from the input, like the set of dropped tables.
    hb_set_t* kept = HarfBuzz().hb_subset_input_glyph_set(input.get());
    // Glyph 0 is the font's "missing character" glyph, which a font program is expected to have
    // even when no text shows it.
    HarfBuzz().hb_set_add(kept, 0);
    for (std::uint32_t glyph : glyphs) HarfBuzz().hb_set_add(kept, glyph);
    DropLayoutTables(input.get());

    // The glyph set and the dropped tables must be complete by now, as the plan is worked out from
    // them.
    const Plan plan(HarfBuzz().hb_subset_plan_create_or_fail(whole.get(), input.get()));
    if (!plan) throw SubsetError(face);
    const Face subset(HarfBuzz().hb_subset_plan_execute_or_fail(plan.get()));
    if (!subset) throw SubsetError(face);

    FontSubset result;
    // Both calls return a new reference, so the result needs its own Blob owner whichever branch
    // is taken. The tag is four characters long, hence the space after CFF.
    const Blob program(face.IsCff() ? HarfBuzz().hb_face_reference_table(subset.get(), HB_TAG('C', 'F', 'F', ' '))
                                    : HarfBuzz().hb_face_reference_blob(subset.get()));
    result.Program = BytesOf(program.get());
    // A table the subset lacks comes back as an empty blob, not as null, so the bytes are tested
    // rather than the pointer.
    if (result.Program.empty()) throw SubsetError(face);
    // Owned by the plan, so it is valid only while plan is in scope.
    const hb_map_t* mapping = HarfBuzz().hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    // The subsetter renumbers glyphs without gaps: keeping 36 and 72 gives 0 to 0, 36 to 1 and 72
    // to 2. Glyph 0 enters NewGlyphs only if the caller asked for it.
    for (std::uint32_t glyph : glyphs) {
        const hb_codepoint_t newGlyph = HarfBuzz().hb_map_get(mapping, glyph);
        // A requested glyph that did not reach the subset, such as a number beyond the font's last
        // glyph, fails here instead of yielding a wrong number.
        if (newGlyph == HB_MAP_VALUE_INVALID) throw SubsetError(face);
        result.NewGlyphs[glyph] = newGlyph;
    }
    return result;
}

}  // namespace pellora
