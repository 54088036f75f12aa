#include "server/format/TextBuilder.h"

#include "common/LargeBuffer.h"

#include <algorithm>

namespace pellora {

void TextBuilder::Reserve(std::size_t bytes) { MakeRoom(std::min(bytes, Ceiling())); }

void TextBuilder::MakeRoom(std::size_t bytes) {
    if (bytes <= text_.capacity()) return;
    // Doubling keeps the copies of an underestimate to the size of the text;
    // room past what the budget leaves would never be written.
    text_.reserve(std::max(bytes, std::min(text_.capacity() * 2, Ceiling())));
    AdviseHugePages(text_.data(), text_.capacity());
}

std::size_t TextBuilder::Ceiling() const {
    const std::size_t most = text_.max_size();
    if (!budget_) return most;
    const std::uint64_t remaining = budget_->RemainingBytes();
    return remaining >= most - text_.size() ? most : text_.size() + static_cast<std::size_t>(remaining);
}

std::string TextBuilder::Take() {
    std::string whole = std::move(text_);
    text_ = std::string();
    return whole;
}

}  // namespace pellora
