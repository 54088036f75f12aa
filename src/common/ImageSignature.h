// Whether a run of bytes is a picture, told by its leading bytes alone, as
// mail readers decide what to show inline: PNG, JPEG, GIF, WebP, BMP and SVG.
// Nothing is decoded; a file that only starts like an image passes.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp" or
// "image/svg+xml"; empty when the bytes are none of these.
std::string ImageMimeType(std::string_view bytes);

}  // namespace pellora
