// Collects a large rendering in fixed-size blocks and joins them once at the
// end, so building a grid never copies what it has already written and its
// peak memory stays near twice the size of the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class TextBuilder {
public:
    void Append(std::string_view text);
    void Append(std::size_t count, char c);

    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // The whole text; the builder is empty afterwards.
    std::string Take();

private:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    std::string& BlockWithRoom(std::size_t bytes);

    std::vector<std::string> blocks_;
    std::size_t size_ = 0;
};

}  // namespace pellora
