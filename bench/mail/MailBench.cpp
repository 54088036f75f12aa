// Messages per second for one message with a 100 KB PDF attachment, sent to a
// loopback SMTP server (aiosmtpd, discarding what it gets) by Mail::Send and,
// side by side in the same run, by curl's command-line SMTP upload of the very
// same message bytes: a Mail (so a connection) per message against one curl
// process per message, and one Mail kept for a whole round against one curl
// process for a whole round. Rounds alternate so all see the same machine load.
//   mail_bench [messages-per-round] [rounds]
// Prints milliseconds per message in bench/run's form (name: pellora= peer=
// ratio=); the rates go to stderr.
#include "server/mail/Mail.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "{6B2D3E4F-5061-7283-94A5-B6C7D8E9F0A1}";

std::string RandomBytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

struct Bench {
    pellora::test::TempFolder home;
    pellora::test::TempFolder files;
    std::string attachment;
    fs::path messageFile;

    explicit Bench(int port) {
        home.WritePrivate("Pellora.key", std::string(kKey) + "\n");
        const std::string common = "ConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n";
        home.Write("Pellora.ini", "[ADMIN:Pellora]\r\nDebug=false\r\n\r\n[MAIL:Bench]\r\nSendMethod=2\r\n"
                                  "RemoteServerName=127.0.0.1\r\nRemoteServerPort=" + std::to_string(port) + "\r\n" +
                                      common + "\r\n[MAIL:Drop]\r\nSendMethod=1\r\nLocalMailPickupFolder=" +
                                      (files.Path() / "drop").string() + "\r\n" + common);
        fs::create_directories(files.Path() / "drop");
        attachment = files.Write("figures.pdf", "%PDF-1.4\n" + RandomBytes(100 * 1024)).string();
        messageFile = RenderOnce();
    }

    bool SendWithPellora(const std::string& server) const {
        pellora::Mail mail{pellora::InstallFolder(home.Path())};
        return SendWith(mail, server);
    }

    // Through a Mail kept for many messages, as a request's delivery keeps
    // it: one SMTP connection for all of them.
    bool SendWith(pellora::Mail& mail, const std::string& server) const {
        pellora::MailMessage message;
        message.Recipients = "to@example.com";
        message.Subject = "Monthly figures";
        message.Body = "The figures are attached.";
        message.Attachments = {attachment};
        std::vector<std::string> exceptions{""};
        const bool sent = mail.Send(message, server, exceptions);
        if (!sent) throw std::runtime_error(mail.ErrorDescription());
        return sent;
    }

    // The message exactly as Send makes it, without the pickup envelope lines, for curl.
    fs::path RenderOnce() const {
        SendWithPellora("Drop");
        for (const auto& entry : fs::directory_iterator(files.Path() / "drop")) {
            std::string raw = pellora::test::ReadFile(entry.path());
            while (raw.starts_with("X-Sender: ") || raw.starts_with("X-Receiver: ")) raw.erase(0, raw.find("\r\n") + 2);
            return files.Write("message.eml", raw);
        }
        throw std::runtime_error("no message in the pickup folder");
    }
};

// One curl process uploads `count` copies, each a transfer of its own
// ("--next"), so that curl may keep its connection between them.
void SendWithCurl(const fs::path& message, int port, int count) {
    std::vector<std::string> args = {"/usr/bin/curl"};
    for (int i = 0; i < count; ++i) {
        if (i > 0) args.push_back("--next");
        args.insert(args.end(), {"--silent", "--show-error", "--fail", "--url",
                                 "smtp://127.0.0.1:" + std::to_string(port) + "/bench", "--mail-from",
                                 "reports@example.com", "--mail-rcpt", "to@example.com", "--upload-file",
                                 message.string()});
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

template <typename Body>
double Seconds(int count, Body&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* name, double pellora, double peer) {
    std::printf("%s: pellora=%.3f peer=%.3f ratio=%.3f\n", name, pellora, peer, pellora / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const int perRound = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    try {
        pellora::test::SmtpServerOptions options;
        options.Discard = true;
        const pellora::test::SmtpServer server(options);
        const Bench bench(server.Port());
        std::fprintf(stderr, "message: %ju bytes (100 KB PDF attachment, base64)\n",
                     static_cast<std::uintmax_t>(fs::file_size(bench.messageFile)));
        double pelloraSeconds = 0;
        double curlSeconds = 0;
        double keptSeconds = 0;
        double curlBatchSeconds = 0;
        for (int round = 0; round < rounds; ++round) {
            pelloraSeconds += Seconds(perRound, [&] { bench.SendWithPellora("Bench"); });
            keptSeconds += Seconds(1, [&] {
                pellora::Mail mail{pellora::InstallFolder(bench.home.Path())};
                for (int i = 0; i < perRound; ++i) bench.SendWith(mail, "Bench");
            });
            curlSeconds += Seconds(perRound, [&] { SendWithCurl(bench.messageFile, server.Port(), 1); });
            curlBatchSeconds += Seconds(1, [&] { SendWithCurl(bench.messageFile, server.Port(), perRound); });
        }
        const int total = perRound * rounds;
        std::fprintf(stderr,
                     "%d messages each: Mail::Send %.1f/s (a Mail each), %.1f/s (one Mail a round), curl per message "
                     "%.1f/s, curl %d per process %.1f/s\n",
                     total, total / pelloraSeconds, total / keptSeconds, total / curlSeconds, perRound,
                     total / curlBatchSeconds);
        // Milliseconds per message, so that lower is better as for the other figures.
        const double pellora = 1000 * pelloraSeconds / total;
        Report("mail_send_ms_per_message", pellora, 1000 * curlSeconds / total);
        // Both sides on one connection for a round.
        Report("mail_send_ms_per_message_vs_batched_curl", 1000 * keptSeconds / total, 1000 * curlBatchSeconds / total);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mail_bench: %s\n", e.what());
        return 1;
    }
}
