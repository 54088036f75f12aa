// A large message is written on a thread of its own as libcurl sends it. What
// arrives must be the very bytes of the message made whole in memory; a
// message that cannot be made to its end must deliver nothing and say why;
// a transfer that stops early must end the writer, leaving no thread or
// descriptor behind; and another server must still get the whole message.
#include "mail/MailTestSupport.h"

#include "common/Error.h"
#include "server/mail/FailOverMail.h"
#include "server/mail/MailErrors.h"
#include "server/mail/MimeMessage.h"
#include "server/mail/PickupFolderTransport.h"
#include "server/mail/SmtpTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// Past the size that streams and several times the pipe, in bytes no text
// encoding would keep: the message is base64 lines throughout.
std::string LargeFileBytes(std::size_t size = MimeMessage::kStreamAboveBytes + 3 * MessagePipe::kPipeBytes + 7) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::size_t CountEntries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

// The pipes this process holds open.
std::size_t CountPipes() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string().starts_with("pipe:")) ++count;
    }
    return count;
}

// The threads and pipes of this process, to show that a submission left no writer behind.
struct ProcessResources {
    std::size_t Threads = CountEntries("/proc/self/task");
    std::size_t Pipes = CountPipes();
    bool operator==(const ProcessResources&) const = default;
};

// The boundaries of a message, which are new for every rendering, and its
// Date, which may tick between two, made the same.
std::string WithoutPerRendering(const std::string& message) {
    std::string result = std::regex_replace(message, std::regex("\r\nDate: [^\r]*"), "\r\nDate: -");
    const std::regex boundary("boundary=\"([^\"]+)\"");
    std::vector<std::string> found;
    for (std::sregex_iterator it(result.begin(), result.end(), boundary), end; it != end; ++it)
        found.push_back((*it)[1]);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string placeholder = "BOUNDARY-" + std::to_string(i);
        for (std::size_t at = result.find(found[i]); at != std::string::npos; at = result.find(found[i], at))
            result.replace(at, found[i].size(), placeholder);
    }
    return result;
}

SmtpSettings LoopbackSettings(int port) {
    SmtpSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Security = SmtpSecurity::None;
    settings.TimeoutSeconds = 10;
    return settings;
}

// One message with a large attachment, its Message-ID fixed.
class LargeMessage {
public:
    explicit LargeMessage(const TempFolder& files, const std::string& bytes = LargeFileBytes())
        : file_(files.Write("results.bin", bytes)) {
        message_.SetSender({"", "reports@example.com"});
        message_.SetSubject("Results");
        // A line of a dot alone, which SMTP must carry as it is.
        message_.SetTextBody("The results are attached.\r\n.\r\nEnd.");
        message_.SetMessageIdLeft("streamed");
        message_.AddAttachment(file_.string());
    }
    MimeMessage& Message() { return message_; }
    const fs::path& File() const { return file_; }
    static std::vector<Mailbox> To() { return {{"", "to@example.com"}}; }

private:
    fs::path file_;
    MimeMessage message_;
};

// An SMTP peer that takes the dialogue up to DATA, reads `cutAfter` bytes of
// the message and hangs up, as a server lost in mid-transfer: aiosmtpd has no
// such fault to show. It serves one connection.
class HangUpServer {
public:
    explicit HangUpServer(std::size_t cutAfter) : cutAfter_(cutAfter) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so that what the sockets hold stays far short of the message.
        const int window = 64 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("could not listen on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HangUpServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept that nobody answered
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    int Port() const { return port_; }
    // Joined, so what it read is all it will read.
    std::size_t MessageBytesRead() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return read_;
    }

private:
    void Serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const auto say = [fd](const std::string& reply) { ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL); };
        say("220 hangup.example.com ESMTP\r\n");
        std::string pending;
        bool inData = false;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got <= 0) break;
            if (inData) {
                read_ += static_cast<std::size_t>(got);
                if (read_ >= cutAfter_) break;
                continue;
            }
            pending.append(chunk.data(), static_cast<std::size_t>(got));
            for (std::size_t end; !inData && (end = pending.find("\r\n")) != std::string::npos;) {
                const std::string verb = pending.substr(0, 4);
                pending.erase(0, end + 2);
                if (verb == "EHLO") say("250-hangup.example.com\r\n250 8BITMIME\r\n");
                else if (verb == "DATA") say("354 Go ahead\r\n");
                else if (verb == "QUIT") say("221 Bye\r\n");
                else say("250 OK\r\n");
                if (verb == "DATA") {
                    inData = true;
                    read_ = pending.size();
                    pending.clear();
                }
            }
        }
        ::close(fd);
    }

    std::size_t cutAfter_;
    int listener_ = -1;
    int port_ = 0;
    std::size_t read_ = 0;
    std::thread thread_;
};

TEST(StreamedMessageTest, ArrivesByteForByteAsTheMessageMadeWholeAndCountsItsSize) {
    const TempFolder files;
    LargeMessage large(files);
    const MimeMessage& message = large.Message();
    ASSERT_TRUE(message.Streams());
    const std::string whole = message.Render(LargeMessage::To());
    const RenderedMessage streamed = message.ForTransport(LargeMessage::To());
    EXPECT_FALSE(streamed.KnownSize().has_value());

    const SmtpServer server;
    SmtpTransport transport(LoopbackSettings(server.Port()));
    transport.Submit("reports@example.com", {"to@example.com"}, streamed, false);
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(WithoutPerRendering(received[0].Raw) == WithoutPerRendering(whole)) << "the bytes differ";
    EXPECT_EQ(streamed.Size(), received[0].Raw.size());
    const std::vector<const MimeNode*> leaves = received[0].Message.Leaves();
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_TRUE(leaves[1]->Body == ReadFile(large.File()));

    // Read again for the pickup folder: the same message, the same bytes.
    const TempFolder pickup;
    PickupFolderTransport(pickup.Path()).Submit("reports@example.com", {"to@example.com"}, streamed, false);
    const std::vector<fs::path> dropped{fs::directory_iterator(pickup.Path()), fs::directory_iterator()};
    ASSERT_EQ(dropped.size(), 1u);
    const std::string file = ReadFile(dropped[0]);
    const std::string envelope = PickupEnvelope("reports@example.com", {"to@example.com"});
    EXPECT_TRUE(file.starts_with(envelope) && file.substr(envelope.size()) == received[0].Raw) << "the bytes differ";
}

// A file cut short after it was attached: GMime would end its part early
// without a word, so the writer checks, and the transfer is aborted before
// its final ".".
TEST(StreamedMessageTest, AFileCutShortWhileItIsSentDeliversNothingAndSaysWhy) {
    const TempFolder files;
    LargeMessage large(files);
    const std::string file = large.File().string();
    fs::resize_file(large.File(), fs::file_size(large.File()) / 2);
    const SmtpServer server;
    const TempFolder pickup;
    const ProcessResources before;
    {
        SmtpTransport smtp(LoopbackSettings(server.Port()));
        PickupFolderTransport folder(pickup.Path());
        for (MailTransport* transport : std::vector<MailTransport*>{&smtp, &folder}) {
            const RenderedMessage rendered = large.Message().ForTransport(LargeMessage::To());
            try {
                transport->Submit("reports@example.com", {"to@example.com"}, rendered, false);
                ADD_FAILURE() << "the message went out";
            } catch (const PelloraError& e) {
                EXPECT_EQ(transport, &smtp);
                EXPECT_EQ(e.Number(), kMailUnreadableFile);
                EXPECT_TRUE(e.Description().starts_with("The file " + file + " was cut short while it was read"))
                    << e.Description();
            } catch (const SubmissionError& e) {
                // The pickup folder names itself and carries the reason.
                EXPECT_EQ(transport, &folder);
                EXPECT_NE(std::string(e.what()).find("The file " + file + " was cut short"), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_EQ(ProcessResources(), before);
        // The connection that was aborted is no hindrance to the next message.
        const RenderedMessage small(std::string("Subject: next\r\n\r\nfine\r\n"));
        smtp.Submit("reports@example.com", {"to@example.com"}, small, false);
    }
    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Message.Header("Subject"), "next");
    EXPECT_TRUE(fs::is_empty(pickup.Path()));
    EXPECT_EQ(ProcessResources(), before);
}

// Such a message declares no SIZE, so the server's limit is kept by the
// transport: the upload stops there, and the failure says why.
TEST(StreamedMessageTest, AMessagePastTheServersSizeStopsThereAndDeliversNothing) {
    const SmtpServer server;  // offers SIZE 33554432, as aiosmtpd does
    constexpr std::uint64_t kLimit = 33554432;
    const TempFolder files;
    LargeMessage large(files, LargeFileBytes(kLimit * 3 / 4 + 1));  // its base64 passes the limit
    const ProcessResources before;
    SmtpTransport transport(LoopbackSettings(server.Port()));
    const RenderedMessage rendered = large.Message().ForTransport(LargeMessage::To());
    try {
        transport.Submit("reports@example.com", {"to@example.com"}, rendered, false);
        ADD_FAILURE() << "the message went out";
    } catch (const SubmissionError& e) {
        EXPECT_EQ(std::string(e.what()), "The message is larger than the " + std::to_string(kLimit) +
                                             " bytes the SMTP server 127.0.0.1:" + std::to_string(server.Port()) +
                                             " takes (its SIZE); it was not sent.");
    }
    EXPECT_EQ(ProcessResources(), before);
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(server.Accepted(), 0);
}

TEST(StreamedMessageTest, AServerLostInMidTransferEndsTheWriterAndTheOtherServerGetsAll) {
    MailInstallation install;
    const SmtpServer second;
    const ProcessResources before;
    HangUpServer first(2 * MessagePipe::kPipeBytes);
    install.WriteSettings(SmtpSection("First", first.Port()) + SmtpSection("Second", second.Port()));
    const TempFolder files;
    // Larger than all that the pipe, libcurl and both sockets hold (some 7 MB
    // here): the writer is still writing when the server hangs up.
    const std::string bytes = LargeFileBytes(12 * 1024 * 1024);
    MailMessage message;
    message.Recipients = "to@example.com";
    message.Subject = "Results";
    message.Body = "The results are attached.";
    message.Attachments = {files.Write("results.bin", bytes).string()};
    {
        // The first server alone: its failure, with the writer ended.
        Mail mail = install.MakeMail();
        MailMessage copy = message;
        std::vector<std::string> rows{""};
        EXPECT_FALSE(mail.Send(copy, "First", rows));
        EXPECT_NE(mail.ErrorDescription().find("The SMTP server 127.0.0.1:" + std::to_string(first.Port())),
                  std::string::npos)
            << mail.ErrorDescription();
        const std::size_t read = first.MessageBytesRead();
        EXPECT_GE(read, 2 * MessagePipe::kPipeBytes);
        EXPECT_LT(read, bytes.size());
        EXPECT_EQ(ProcessResources(), before);
    }
    HangUpServer again(2 * MessagePipe::kPipeBytes);
    install.WriteSettings(SmtpSection("First", again.Port()) + SmtpSection("Second", second.Port()));
    FailOverMail mail{InstallFolder(install.Folder().Path())};
    std::vector<std::string> rows{""};
    std::string step;
    mail.Send(message, "First", "Second", rows, step);
    EXPECT_EQ(step, "Secondary");
    const std::vector<ReceivedMessage> received = second.Messages();
    ASSERT_EQ(received.size(), 1u);
    const std::vector<const MimeNode*> leaves = received[0].Message.Leaves();
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_TRUE(leaves[1]->Body == bytes) << "the attachment differs";
    EXPECT_EQ(mail.BytesSubmitted(), received[0].Raw.size());
}

}  // namespace
}  // namespace pellora::test
