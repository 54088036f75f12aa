// Link rewriting of a fetched page under a fixed content path definition.
#include "FuzzInput.h"

#include "common/Error.h"
#include "server/content/ContentLinks.h"

#include <pugixml.hpp>

namespace {

// Parsed on the first call and then shared by reference. A failed parse aborts, because without
// the definition no input would test anything.
const pugi::xml_document& Definition() {
    static const pugi::xml_document document = [] {
        pugi::xml_document loaded;
        if (!loaded.load_string("<contentpath><tags contentfolder=\"\" contentbaseurl=\"\" others=\"absolute\""
                                " img=\"embed\" a=\"absolute\" link=\"none\"/></contentpath>"))
            std::abort();
        return loaded;
    }();
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The markup comes last so that it may hold NULs: "p", NUL, "l", NUL, "<a>" gives page "p",
    // link "l" and html "<a>".
    const auto parts = pellora::fuzz::SplitInput(data, size, 3);
    const std::string& page = parts[0];
    const std::string& link = parts[1];
    const std::string& html = parts[2];
    const pellora::LinkDelimiters delimiters{"{", "}"};
    // Ignores its three arguments and answers with a fixed text, so embedding reads no file and
    // gives the same result on each run.
    const pellora::EmbedLink embed = [](const std::string&, const std::string&, const std::string&) {
        return std::string("cid:x");
    };
    try {
        pellora::RewriteLinks(html, Definition(), page, delimiters, embed);
    } catch (const pellora::PelloraError&) {
    }
    // Runs even when the rewriting threw, and resolves the single link against the folder and base
    // that the definition gives for the same page.
    try {
        const std::string folder = pellora::ContentFolderOf(Definition(), page);
        const std::string base = pellora::ContentBaseOf(Definition(), page);
        pellora::ResolveLink(link, folder, base, delimiters);
    } catch (const pellora::PelloraError&) {
    }
    return 0;
}
