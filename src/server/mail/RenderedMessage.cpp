#include "server/mail/RenderedMessage.h"

#include "common/FileModes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace pellora {
namespace {

constexpr std::size_t kPieceBytes = 256 * 1024;

}  // namespace

RenderedMessage::RenderedMessage(std::string text) : text_(std::move(text)), spool_(-1), size_(text_.size()) {}

RenderedMessage::RenderedMessage(FileDescriptor spool, std::uint64_t size) : spool_(std::move(spool)), size_(size) {}

std::size_t RenderedMessage::Read(std::uint64_t offset, char* buffer, std::size_t count) const {
    if (offset >= size_) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    if (!spool_.Valid()) {
        std::memcpy(buffer, text_.data() + offset, count);
        return count;
    }
    for (;;) {
        const ssize_t got = ::pread(spool_.Get(), buffer, count, static_cast<off_t>(offset));
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // shorter than written: the spool was cut
        throw std::system_error(errno, std::generic_category(), "Could not read the spooled message");
    }
}

void RenderedMessage::WriteTo(const std::function<void(std::string_view piece)>& write) const {
    if (!spool_.Valid()) {
        write(text_);
        return;
    }
    std::vector<char> buffer(kPieceBytes);
    for (std::uint64_t offset = 0; offset < size_;) {
        const std::size_t got = Read(offset, buffer.data(), buffer.size());
        write(std::string_view(buffer.data(), got));
        offset += got;
    }
}

}  // namespace pellora
