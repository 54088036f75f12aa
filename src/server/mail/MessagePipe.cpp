#include "server/mail/MessagePipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pellora {
namespace {

[[noreturn]] void FailWith(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The writer's thread. SIGPIPE, raised by a write after the reader has gone,
// is blocked here (the write fails with EPIPE instead) and taken back before
// the thread ends, so that it never reaches the process.
void RunWriter(const MessagePipe::Writer& write, FileDescriptor writeEnd, std::exception_ptr& failure) {
    sigset_t pipeSignal;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    try {
        write(writeEnd.Get());
    } catch (...) {
        failure = std::current_exception();
    }
    // The reader sees the end of the message only now, after `failure` is set.
    ::close(writeEnd.Release());
    const timespec none{};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
}

}  // namespace

MessagePipe::MessagePipe(Writer write) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) FailWith("Could not make a pipe for the message");
    readEnd_.emplace(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    // Larger than the default 64 KiB, so that neither side waits on every
    // piece; a smaller pipe only costs more switches.
    (void)::fcntl(writeEnd.Get(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    writer_ = std::thread([write = std::move(write), writeEnd = std::move(writeEnd), this]() mutable {
        RunWriter(write, std::move(writeEnd), failure_);
    });
}

MessagePipe::~MessagePipe() {
    readEnd_.reset();
    if (writer_.joinable()) writer_.join();
}

std::size_t MessagePipe::Read(char* buffer, std::size_t count) {
    if (finished_) {
        if (failure_) std::rethrow_exception(failure_);
        return 0;
    }
    if (count == 0) return 0;
    for (;;) {
        const ssize_t got = ::read(readEnd_->Get(), buffer, count);
        if (got > 0) {
            bytesRead_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) FailWith("Could not read the message as it was written");
        Finish();
        return 0;
    }
}

void MessagePipe::Finish() {
    writer_.join();
    finished_ = true;
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace pellora
