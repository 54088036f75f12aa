#include "server/format/TextBuilder.h"

#include <algorithm>

namespace pellora {

std::string& TextBuilder::BlockWithRoom(std::size_t bytes) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlockBytes, bytes));
    }
    return blocks_.back();
}

void TextBuilder::Append(std::string_view text) {
    if (text.empty()) return;
    BlockWithRoom(text.size()).append(text);
    size_ += text.size();
}

void TextBuilder::Append(std::size_t count, char c) {
    if (count == 0) return;
    BlockWithRoom(count).append(count, c);
    size_ += count;
}

std::string TextBuilder::Take() {
    std::string whole;
    whole.reserve(size_);
    // Each block is released as soon as it is copied.
    for (std::string& block : blocks_) {
        whole.append(block);
        std::string().swap(block);
    }
    blocks_.clear();
    size_ = 0;
    return whole;
}

}  // namespace pellora
