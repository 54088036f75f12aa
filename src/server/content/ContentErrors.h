// Failure numbers of the content path: fetching pages and resources.
#pragma once

#include "common/Error.h"

#include <cstdint>

namespace pellora {

// A resource that could not be embedded (EmbedResource, EmbedResourceFromPath).
inline constexpr std::int32_t kErrorCannotEmbed = 50043;
// A page or resource that could not be fetched: unreachable, timed out, not found.
inline constexpr std::int32_t kErrorContentFetch = 50620;
// An address the settings do not let a request reach (AllowedContentHosts,
// a scheme other than http, https and file).
inline constexpr std::int32_t kErrorContentRefused = 50621;
// A page or resource larger than MaxContentBytes.
inline constexpr std::int32_t kErrorContentTooLarge = 50622;
// More resources embedded than one request may carry.
inline constexpr std::int32_t kErrorTooManyResources = 50623;

// A fetch the settings refuse (as opposed to one that failed): the embedding
// steps put the shared one-pixel image in its place.
class ContentRefused : public PelloraError {
public:
    using PelloraError::PelloraError;
};

}  // namespace pellora
