/*
 * Turns links and "@embed(...)" directives into "cid:" references to files stored for the request.
 * EmbedResource sorts out links that need no fetch and resolves the others, while EmbedDirectives
 * takes addresses as they are written; both go on to EmbedResourceFromPath, which counts, fetches,
 * stores and lists. The count and the image list belong to the caller and are changed through
 * references.
 */
#include "server/content/Embedding.h"

#include "common/Patterns.h"
#include "common/TextCase.h"
#include "server/content/ContentErrors.h"
#include "server/format/FileNames.h"
#include "server/format/TempFiles.h"

#include <map>

namespace pellora {
namespace {

std::string EmbedSource(const char* procedure) { return ServerSource("Utilities", procedure); }

}  // namespace

// The four arguments are kept as references and must outlive the Embedder.
Embedder::Embedder(const InstallFolder& home, const ContentFetcher& fetcher, std::vector<std::string>& inlineImages,
                   std::size_t& embedded)
    : home_(home), fetcher_(fetcher), inlineImages_(inlineImages), embedded_(embedded) {}

std::string Embedder::PixelPath() const { return home_.Locate("pixel.gif").string(); }

std::string Embedder::EmbedResource(const std::string& link, const std::string& folder, const std::string& base,
                                    const LinkDelimiters& delimiters) {
    try {
        if (StartsWithIgnoreCase(link, "cid:")) return link;
        if (link.empty()) return PixelPath();
        if (!delimiters.Start.empty() && link.size() >= delimiters.Start.size() + delimiters.End.size() &&
            link.starts_with(delimiters.Start) && link.ends_with(delimiters.End))
            return link;
        return EmbedResourceFromPath(ResolveLink(link, folder, base, delimiters));
    } catch (const PelloraError& e) {
        // Every PelloraError becomes kErrorCannotEmbed here, the one for too many resources
        // included; the original description is appended.
        throw PelloraError(kErrorCannotEmbed, EmbedSource("EmbedResource"),
                           "Cannot embed resource " + AddressForDisplay(link) + ". " + e.Description());
    }
}

std::string Embedder::EmbedResourceFromPath(const std::string& address) {
    try {
        // Counted before the fetch, so refused and failed resources use up the limit too.
        if (embedded_ >= kMaxEmbeddedResources)
            throw PelloraError(kErrorTooManyResources, EmbedSource("EmbedResourceFromPath"),
                               "A request embeds at most " + std::to_string(kMaxEmbeddedResources) + " resources.");
        ++embedded_;
        std::string file;
        try {
            // No credentials are passed, so these requests go out without a user name.
            const FetchedContent content = fetcher_.Get(address);
            const std::string suffix = ExtensionOf(address);
            // An extension that IsSafeSuffix turns down is replaced by an empty one.
            file = CreateInlineImage(home_, content.Body, IsSafeSuffix(suffix) ? suffix : std::string());
        } catch (const ContentRefused&) {
            file = PixelPath();  // a resource the request may not read shows as one blank pixel
        }
        inlineImages_.push_back(file);
        return "cid:" + FileNameOf(file);
    } catch (const PelloraError& e) {
        // The error number is kept here, so a directive reports the actual cause.
        throw PelloraError(e.Number(), EmbedSource("EmbedResourceFromPath"),
                           "Cannot embed resource " + AddressForDisplay(address) + ". " + e.Description());
    }
}

void Embedder::EmbedDirectives(std::string& html) {
    const PatternOptions options{true, true};
    std::map<std::string, std::string> references;  // address -> reference, each fetched once
    std::vector<std::string> addresses;
    std::string_view rest = html;
    // All addresses are collected before any replacement, because rest is a view into html and
    // would dangle once html changes.
    while (const std::optional<PatternMatch> match = FindPattern("(\\@embed\\()([^)]*)(\\))", rest, options)) {
        const std::string_view directive = rest.substr(match->Offset, match->Length);
        // "@embed(" is 7 characters and ")" one: "@embed(a.png)" has 13, so 5 are taken from
        // position 7.
        addresses.emplace_back(directive.substr(7, directive.size() - 8));
        rest.remove_prefix(match->Offset + match->Length);
    }
    for (const std::string& address : addresses) {
        if (references.count(address)) continue;
        // No folder or base is applied, so a relative address such as "a.png" is refused by the
        // fetcher and shows as the pixel.
        references[address] = EmbedResourceFromPath(address);
        ReplaceAllIgnoreCase(html, "@embed(" + address + ")", references[address]);
    }
}

}  // namespace pellora
