// A message written on a thread of its own into a pipe while the caller reads
// it, so that encoding and sending overlap on two cores and a large message
// is never held whole nor written to a file first. The pipe bounds what is
// written ahead of the reader (kPipeBytes).
#pragma once

#include "common/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace pellora {

class MessagePipe {
public:
    // Writes the whole message to the descriptor it is given, in order;
    // throws when the message cannot be made.
    using Writer = std::function<void(int fd)>;
    static constexpr std::size_t kPipeBytes = 1024 * 1024;

    // Starts the writer; throws std::system_error when no pipe or thread can be had.
    explicit MessagePipe(Writer write);
    // A reader that stops early closes its end: the writer's next write
    // fails, and the thread is waited for.
    ~MessagePipe();
    MessagePipe(const MessagePipe&) = delete;
    MessagePipe& operator=(const MessagePipe&) = delete;

    // Up to `count` bytes, waiting for the writer; 0 once the whole message
    // was read. When the writer failed, its exception is thrown where its
    // output ends, so that a message cut short never reads as complete.
    std::size_t Read(char* buffer, std::size_t count);
    std::uint64_t BytesRead() const { return bytesRead_; }

private:
    void Finish();

    std::optional<FileDescriptor> readEnd_;
    std::exception_ptr failure_;  // set by the writer before its end of the pipe closes
    std::thread writer_;
    std::uint64_t bytesRead_ = 0;
    bool finished_ = false;
};

}  // namespace pellora
