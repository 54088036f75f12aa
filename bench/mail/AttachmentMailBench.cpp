// Peak memory and time of mailing one large results attachment: a separated
// values file of N rows (the columns of bench/run's table) sent by Mail::Send
// to a loopback SMTP server (aiosmtpd, discarding what it gets), against curl
// uploading the very same message from a file. Each side is a process of its
// own (this program again, with "send"), its peak memory measured by GNU time
// as bench/run measures it; rounds alternate.
//   mail_attachment_bench [rows] [rounds]          (1 000 000 rows, 3 rounds)
// Prints bench/run's one-line form; sizes and rounds go to stderr.
#include "server/mail/Mail.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <sys/wait.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Generates a large file of rows, has a child process mail it once into a pickup folder, and turns
// that message into the file curl uploads. The parent holds the SMTP server, the settings and the
// temporary folders, and starts each measured command through Measure, which returns wall time and
// peak memory. The child is this same executable taking the "send" branch of main, and its exit
// status is how it reports failure. The message file must exist before the rounds start, since
// curl reads it in each one.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "{6B2D3E4F-5061-7283-94A5-B6C7D8E9F0A1}";
// The alphabet repeats at the end so that WriteRows can cut a slice from any start it uses: the
// furthest reaches 25 + 60 = 85 of the 88 characters, so substr never shortens one.
constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";

// The rows bench/run's table holds, quoted as Pellora's separated values are.
void WriteRows(const fs::path& file, long rows) {
    std::ofstream out(file, std::ios::binary);
    out << "\"a\",\"b\",\"c\",\"t\",\"v\",\"ts\",\"flag\",\"bin\"\r\n";
    char line[512];
    for (long i = 1; i <= rows; ++i) {
        // Start and length cycle separately, giving texts of 5 to 60 characters. Row 1 starts at 1
        // with length 6, "bcdefg"; row 55 starts at 3 with length 60.
        const std::string text = std::string(kLetters).substr(static_cast<std::size_t>(i % 26),
                                                              static_cast<std::size_t>(5 + i % 56));
        // Every tenth row leaves this field empty without quotes, so the quotes belong to the
        // value here and not to the format string below.
        const std::string name = i % 10 == 0 ? "" : "\"name-" + std::to_string(i) + "\"";
        // An amount in hundredths, kept below 100000000 by the remainder. Row 1 gives 7919,
        // printed as 79.19; row 20000 gives 158380000, reduced to 58380000 and printed as
        // 583800.00.
        const long long money = static_cast<long long>(i) * 7919 % 100000000;
        std::snprintf(line, sizeof line, "\"%ld\",\"%lld\",\"%lld.%02lld\",\"%s\",%s,\"2020-01-%02ld 00:00:00\",\"%d\","
                      "\"%016ld\"\r\n",
                      i, static_cast<long long>(i) * 1000003, money / 100, money % 100, text.c_str(), name.c_str(),
                      1 + i % 28, i % 2 == 0 ? 1 : 0, i);
        out << line;
    }
    // A stream stays failed after a bad write, so this one check covers all rows as well as the
    // bytes still buffered, whose loss the destructor would not report.
    if (!out.flush()) throw std::runtime_error("could not write the attachment");
}

// Both sections share the sender and timeout lines, so the message rendered through Drop and those
// sent through Bench differ in delivery settings only.
std::string Settings(int port, const fs::path& drop) {
    const std::string common = "ConnectionTimeout=60\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n";
    return "[ADMIN:Pellora]\r\nDebug=false\r\n\r\n[MAIL:Bench]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\n"
           "RemoteServerPort=" + std::to_string(port) + "\r\n" + common + "\r\n[MAIL:Drop]\r\nSendMethod=1\r\n"
           "LocalMailPickupFolder=" + drop.string() + "\r\n" + common;
}

// Runs in the child. The result becomes the process's exit status, which Measure checks in the
// parent, while the error text goes to the stderr both share.
int Send(const std::string& home, const std::string& server, const std::string& attachment) {
    pellora::Mail mail{pellora::InstallFolder(home)};
    pellora::MailMessage message;
    message.Recipients = "to@example.com";
    message.Subject = "Results";
    message.Body = "The results are attached.";
    message.Attachments = {attachment};
    std::vector<std::string> exceptions{""};
    if (mail.Send(message, server, exceptions)) return 0;
    std::fprintf(stderr, "mail_attachment_bench: %s\n", mail.ErrorDescription().c_str());
    return 1;
}

struct Run {
    double Seconds = 0;
    long PeakKb = 0;
};

// Runs the command under GNU time and waits for it. The wall time therefore includes starting both
// processes, equally for either side. The peak goes to rssFile through -o, which keeps it apart
// from the command's own stderr and replaces the previous run's figure.
Run Measure(const std::vector<std::string>& command, const fs::path& rssFile) {
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rssFile.string()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    // The pointers refer into args, so args must not change or go away before the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, hence the full paths, and it returns an error number
    // rather than setting errno.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken straight after the wait, so checking the status and reading the memory file are not
    // timed.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // GNU time passes on the exit status of the command it ran. Checking it first also matters for
    // the read below, because after a failure the output file starts with a message instead of the
    // number.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(command[0] + " failed");
    std::ifstream rss(rssFile);
    long kb = 0;
    if (!(rss >> kb)) throw std::runtime_error("no peak memory from /usr/bin/time");
    return {seconds, kb};
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty. An
// even count gives the upper of the two middle values: with 4 values, index 2, the third smallest.
template <typename T>
T Median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A ratio below 1 means Pellora used less: 1.5 against 2.0 prints 0.750.
void Report(const char* name, double pellora, double peer) {
    std::printf("%s: pellora=%.3f peer=%.3f ratio=%.3f\n", name, pellora, peer, pellora / peer);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Must come before anything else, so that a child neither reads "send" as a row count nor
        // starts a server of its own.
        if (argc == 5 && std::string(argv[1]) == "send") return Send(argv[2], argv[3], argv[4]);
        const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        pellora::test::SmtpServerOptions options;
        options.Discard = true;
        const pellora::test::SmtpServer server(options);
        const pellora::test::TempFolder home;
        const pellora::test::TempFolder files;
        home.WritePrivate("Pellora.key", std::string(kKey) + "\n");
        fs::create_directories(files.Path() / "drop");
        home.Write("Pellora.ini", Settings(server.Port(), files.Path() / "drop"));
        const fs::path attachment = files.Path() / "results.csv";
        WriteRows(attachment, rows);

        // The message as Send makes it, without the pickup envelope, for curl;
        // made by a child, so that this process stays small.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const fs::path rssFile = files.Path() / "rss";
        // Only the dropped message matters here; the returned figures are ignored.
        Measure({self, "send", home.Path().string(), "Drop", attachment.string()}, rssFile);
        const fs::path message = files.Path() / "message.eml";
        for (const auto& entry : fs::directory_iterator(files.Path() / "drop")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ofstream out(message, std::ios::binary);
            std::string line;
            // Stops at the first line that is not an envelope line. That line has already been
            // taken from the stream, so it must be written out before the rest is copied.
            while (std::getline(in, line) && (line.starts_with("X-Sender: ") || line.starts_with("X-Receiver: "))) {
            }
            // getline removes the "\n" but, in binary mode, keeps the "\r", so adding "\n"
            // restores the line ending exactly.
            out << line << '\n' << in.rdbuf();
            fs::remove(entry.path());
        }
        std::fprintf(stderr, "attachment: %ld rows, %ju bytes; message %ju bytes\n", rows,
                     static_cast<std::uintmax_t>(fs::file_size(attachment)),
                     static_cast<std::uintmax_t>(fs::file_size(message)));

        const std::vector<std::string> pellora = {self, "send", home.Path().string(), "Bench", attachment.string()};
        const std::vector<std::string> curl = {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--url",
                                               "smtp://127.0.0.1:" + std::to_string(server.Port()) + "/bench",
                                               "--mail-from", "reports@example.com", "--mail-rcpt", "to@example.com",
                                               "--upload-file", message.string()};
        std::vector<double> pelloraSeconds, curlSeconds;
        std::vector<long> pelloraKb, curlKb;
        for (int round = 0; round < rounds; ++round) {
            // Even rounds start with Pellora and odd ones with curl, so neither side always gains
            // from running second.
            const bool pelloraFirst = round % 2 == 0;
            const Run first = Measure(pelloraFirst ? pellora : curl, rssFile);
            const Run second = Measure(pelloraFirst ? curl : pellora, rssFile);
            // Maps the results back from running order to side, so each list below holds one
            // program's figures whichever ran first.
            const Run& ours = pelloraFirst ? first : second;
            const Run& theirs = pelloraFirst ? second : first;
            pelloraSeconds.push_back(ours.Seconds);
            pelloraKb.push_back(ours.PeakKb);
            curlSeconds.push_back(theirs.Seconds);
            curlKb.push_back(theirs.PeakKb);
            std::fprintf(stderr, "  round %d: pellora %.3f s %ld KB, curl %.3f s %ld KB\n", round + 1, ours.Seconds,
                         ours.PeakKb, theirs.Seconds, theirs.PeakKb);
        }
        // Each figure gets its own median, so the time and the memory printed for one side may
        // come from different rounds.
        Report("mail_csv_attachment_wall_s", Median(pelloraSeconds), Median(curlSeconds));
        Report("mail_csv_attachment_peak_rss_kb", static_cast<double>(Median(pelloraKb)),
               static_cast<double>(Median(curlKb)));
        return 0;
    } catch (const std::exception& e) {
        // Serves parent and child alike: an exception in a child ends it with status 1, which
        // Measure turns into an exception in the parent, ending the whole run without printing
        // results.
        std::fprintf(stderr, "mail_attachment_bench: %s\n", e.what());
        return 1;
    }
}
