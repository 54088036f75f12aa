// Builds a large rendering in one string that is advised for huge pages as it
// grows. A grid that can tell its size beforehand reserves it, so the text is
// written once and handed over without a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

class TextBuilder {
public:
    // Room for `bytes` in all; an estimate, not a limit.
    void Reserve(std::size_t bytes);
    void Append(std::string_view text) {
        Grow(text.size());
        text_.append(text);
    }
    void Append(std::size_t count, char c) {
        Grow(count);
        text_.append(count, c);
    }

    std::size_t Size() const { return text_.size(); }
    bool Empty() const { return text_.empty(); }

    // The whole text; the builder is empty afterwards.
    std::string Take();

private:
    void Grow(std::size_t bytes) {
        if (text_.capacity() - text_.size() < bytes) Reserve(text_.size() + bytes);
    }

    std::string text_;
};

}  // namespace pellora
