/*
 * Serves one message's bytes either from a string held in memory or by running a writer through a
 * MessagePipe; whether write_ is set picks the path everywhere. Each Reader keeps its own position
 * or pipe, while size_ is shared and changed through const readers.
 */
#include "server/mail/RenderedMessage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellora {
namespace {

constexpr std::size_t kPieceBytes = 256 * 1024;

}  // namespace

// size_ measures the member text_, declared and so filled first; the parameter has already been
// moved from.
RenderedMessage::RenderedMessage(std::string text) : text_(std::move(text)), size_(text_.size()) {}

RenderedMessage::RenderedMessage(MessagePipe::Writer write) : write_(std::move(write)), size_(0) {}

std::optional<std::uint64_t> RenderedMessage::KnownSize() const {
    if (write_) return std::nullopt;
    return size_;
}

RenderedMessage::Reader::Reader(const RenderedMessage& message) : message_(message) {
    if (message.write_) pipe_ = std::make_unique<MessagePipe>(message.write_);
}

std::size_t RenderedMessage::Reader::Read(char* buffer, std::size_t count) {
    if (!pipe_) {
        const std::string& text = message_.text_;
        // offset_ never passes the end, so the subtraction cannot wrap: with 10 bytes, offset 8
        // and count 4, 2 are copied, then 0.
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, text.size() - offset_));
        std::memcpy(buffer, text.data() + offset_, count);
        offset_ += count;
        return count;
    }
    // Filled as far as asked: libcurl sends each piece it is given, and a
    // piece per write of the writer would cost a send and a poll per 4 KiB.
    std::size_t filled = 0;
    while (filled < count) {
        const std::size_t got = pipe_->Read(buffer + filled, count - filled);
        if (got == 0) {
            // Recorded only when the pipe reports its end, so a read that stops exactly on the
            // last byte needs one more call before Size() is right.
            message_.size_ = pipe_->BytesRead();
            break;
        }
        filled += got;
    }
    return filled;
}

void RenderedMessage::WriteTo(const std::function<void(std::string_view piece)>& write) const {
    if (!write_) {
        write(text_);
        return;
    }
    Reader reader = Open();
    std::vector<char> buffer(kPieceBytes);
    while (const std::size_t got = reader.Read(buffer.data(), buffer.size())) write(std::string_view(buffer.data(), got));
}

}  // namespace pellora
