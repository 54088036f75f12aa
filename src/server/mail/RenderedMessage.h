// A finished message as a transport takes it: held in memory, or, when it is
// large, spooled to an unnamed file that vanishes with the message, so that
// a large attachment in base64 is never held whole.
#pragma once

#include "common/FileDescriptor.h"
#include "common/SpooledText.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pellora {

class RenderedMessage {
public:
    explicit RenderedMessage(std::string text);
    // `spool` holds the message from its start; `size` bytes of it.
    RenderedMessage(FileDescriptor spool, std::uint64_t size);

    std::uint64_t Size() const { return size_; }
    // Copies up to `count` bytes from `offset`; 0 at the end. Throws
    // std::system_error when the spool cannot be read.
    std::size_t Read(std::uint64_t offset, char* buffer, std::size_t count) const;
    // Hands the whole message to `write`, piece by piece, in order.
    void WriteTo(const std::function<void(std::string_view piece)>& write) const;

private:
    std::string text_;
    FileDescriptor spool_;
    std::uint64_t size_;
};

}  // namespace pellora
