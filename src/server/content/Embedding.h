// Resources carried inside an HTML message: each is fetched, stored as a
// file of the request's inline images and referenced as "cid:" + its file
// name. A resource the settings refuse becomes the shared one-pixel image.
#pragma once

#include "common/InstallFolder.h"
#include "server/content/ContentFetcher.h"
#include "server/content/ContentLinks.h"

#include <string>
#include <vector>

namespace pellora {

// At most this many resources are embedded for one request.
inline constexpr std::size_t kMaxEmbeddedResources = 100;

class Embedder {
public:
    // Files go to `inlineImages`, the request's list, which Embedder extends;
    // `embedded` counts the request's resources across every Embedder of it.
    Embedder(const InstallFolder& home, const ContentFetcher& fetcher, std::vector<std::string>& inlineImages,
             std::size_t& embedded);

    // The replacement of a link under the "embed" rule: "cid:" links and merge
    // fields unchanged, an empty link the local path of pixel.gif, anything
    // else the reference of the fetched resource. Failures raise 50043.
    std::string EmbedResource(const std::string& link, const std::string& folder, const std::string& base,
                              const LinkDelimiters& delimiters);

    // Fetches `address`, stores it, lists it and returns "cid:" + its file name.
    std::string EmbedResourceFromPath(const std::string& address);

    // Replaces every "@embed(address)" of `html` (any case) by the reference
    // of that address, fetched once.
    void EmbedDirectives(std::string& html);

private:
    std::string PixelPath() const;

    const InstallFolder& home_;
    const ContentFetcher& fetcher_;
    std::vector<std::string>& inlineImages_;
    std::size_t& embedded_;
};

}  // namespace pellora
