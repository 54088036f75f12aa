// A finished message as a transport takes it: held in memory, or, when it is
// large, written on a thread of its own each time it is read and handed over
// as it is written (MessagePipe), so that a large attachment in base64 is
// never held whole nor written to a file before it is sent.
#pragma once

#include "server/mail/MessagePipe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

class RenderedMessage {
public:
    explicit RenderedMessage(std::string text);
    // Made by `write` anew for every reading; whatever `write` uses must
    // outlive this object.
    explicit RenderedMessage(MessagePipe::Writer write);

    // One pass over the message from its start. A reader must not outlive its message.
    class Reader {
    public:
        // Copies `count` bytes, fewer only at the end; 0 there. Throws the
        // failure of the writing (a file cut short, say) where it struck.
        std::size_t Read(char* buffer, std::size_t count);

    private:
        friend class RenderedMessage;
        explicit Reader(const RenderedMessage& message);
        const RenderedMessage& message_;
        std::uint64_t offset_ = 0;
        std::unique_ptr<MessagePipe> pipe_;  // a written message: its writer
    };
    Reader Open() const { return Reader(*this); }

    // The size before a byte is read: that of a message held in memory; a
    // written one is measured only as it is read (SMTP then declares no SIZE).
    std::optional<std::uint64_t> KnownSize() const;
    // The bytes of the message: of a written one, those of its last reading to the end.
    std::uint64_t Size() const { return size_; }
    // Hands the whole message to `write`, piece by piece, in order.
    void WriteTo(const std::function<void(std::string_view piece)>& write) const;

private:
    std::string text_;
    MessagePipe::Writer write_;
    mutable std::uint64_t size_;
};

}  // namespace pellora
