#include "server/format/TextBuilder.h"

#include "common/LargeBuffer.h"

#include <algorithm>

namespace pellora {

void TextBuilder::Reserve(std::size_t bytes) {
    if (bytes <= text_.capacity()) return;
    // Doubling keeps the copies of an underestimate to the size of the text.
    text_.reserve(std::max(bytes, text_.capacity() * 2));
    AdviseHugePages(text_.data(), text_.capacity());
}

std::string TextBuilder::Take() {
    std::string whole = std::move(text_);
    text_ = std::string();
    return whole;
}

}  // namespace pellora
