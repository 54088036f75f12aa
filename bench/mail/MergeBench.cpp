// A mail merge of N rows from a SQLite query to a loopback SMTP server
// (aiosmtpd, discarding what it gets), by Pellora's whole request, against
// curl uploading the very same N messages over one connection (one curl
// process, one transfer per message from a config file). Each side runs as a
// child process, so its wall time and peak memory are its own; rounds
// alternate so both see the same machine load.
//   merge_bench [rows] [rounds]
// Prints bench/run's one-line form: milliseconds per message and peak RSS.
#include "server/request/Message.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; RunCurl passes it on so that curl inherits the
// environment.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "{7C3E4F50-6172-8394-A5B6-C7D8E9F0A1B2}";

// One child's wall time and its peak resident size, which Linux reports in kilobytes.
struct ChildRun {
    double Seconds = 0;
    long PeakKb = 0;
};

// Waits for `pid`, failing unless it exited with 0.
ChildRun Finish(pid_t pid, Clock::time_point start, const char* what) {
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait before the child ends, so EINTR repeats it; any other error
    // is final.
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error(std::string(what) + ": wait failed");
    // A child killed by a signal has no exit code and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(what) + " failed");
    // The clock is read after the wait, so the time covers starting the process, its work and its
    // exit.
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

// The constructor does all the untimed preparation: settings, database and the messages curl will
// upload. Afterwards RunPellora and RunCurl can be repeated in any order, as neither changes the
// object.
class Bench {
public:
    Bench(int port, int rows) : rows_(rows) {
        home_.Write("Pellora.key", std::string(kKey) + "\n");
        // These delimiters must match the braces around the column names in Request.
        home_.Write("MergeFromQueryDefinitions/defaultMergeFromQuery.xml",
                    "<mergefromquery><merge startdelimiter=\"{\" enddelimiter=\"}\"/></mergefromquery>");
        home_.Write("data.db", "");  // an empty file is an empty SQLite database
        fs::create_directories(home_.Path() / "Temp");
        fs::create_directories(home_.Path() / "drop");
        const std::string sql = "ConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n";
        const std::string mail = "ConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n";
        // The two SQL sections share one database and differ only in their mail server. BENCH
        // sends by SMTP and DROP writes to the pickup folder, so the server name given to Request
        // picks the route.
        home_.Write("Pellora.ini", "[ADMIN:Pellora]\r\nDebug=false\r\n\r\n[SQL:BENCH]\r\n" + sql +
                                       "PrimaryMailServer=Smtp\r\n\r\n[SQL:DROP]\r\n" + sql +
                                       "PrimaryMailServer=Drop\r\n\r\n[MAIL:Smtp]\r\nSendMethod=2\r\n"
                                       "RemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                                       std::to_string(port) + "\r\n" + mail +
                                       "\r\n[MAIL:Drop]\r\nSendMethod=1\r\nLocalMailPickupFolder=" +
                                       (home_.Path() / "drop").string() + "\r\n" + mail);
        // Must come last, since it runs a merge that reads the files and folders made above.
        WriteCurlConfig(port);
    }

    ChildRun RunPellora() const {
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        // The child leaves through _exit on both paths. A normal return or exit would run cleanup
        // that belongs to the parent, such as destructors of objects it still uses, and could
        // flush copied output buffers twice.
        if (pid == 0) {
            try {
                // Constructed in the child so that reading the configuration counts towards the
                // measured time.
                pellora::Message message{pellora::InstallFolder(home_.Path())};
                // The exit code is the only result that reaches the parent: 0 for exactly the one
                // line "Mail sent", otherwise 1.
                const pellora::ResultList rows = message.SendMailMSSQL(Request("BENCH"));
                ::_exit(rows == pellora::ResultList{"Mail sent"} ? 0 : 1);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "merge_bench: %s\n", e.what());
                ::_exit(1);
            }
        }
        return Finish(pid, start, "the Pellora merge");
    }

    ChildRun RunCurl() const {
        std::vector<std::string> args = {"/usr/bin/curl", "--config", curlConfig_.string()};
        std::vector<char*> argv;
        // The pointers refer into the strings of args, which therefore must not change or go away
        // before the spawn. The list ends with a null pointer, as exec-style calls require.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Started after the arguments are built, so only the curl process is timed.
        const auto start = Clock::now();
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start curl");
        return Finish(pid, start, "curl");
    }

private:
    // Everything but the server is the same for both routes, which is what makes the messages curl
    // uploads comparable with those of the timed merge.
    pellora::SendMailArguments Request(const std::string& server) const {
        pellora::SendMailArguments a;
        a.SqlServer = server;
        a.Recipients = "{Email}";
        a.Subject = "Figures for {Name}";
        a.Message = "Dear {Name},\r\n\r\n" + std::string(20, '-') + "\r\nYour figures for this month: {Amount}.\r\n" +
                    std::string(800, 'x') + "\r\n";
        // The recursive query makes the rows without a table. It counts from 1 and stops once i
        // reaches rows_: 3 rows give reader1 to reader3 with amounts 7, 14 and 21. The aliases are
        // the names used in the placeholders above.
        a.Query = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows_) +
                  ") select 'reader' || i || '@example.com' as Email, 'Reader ' || i as Name, i * 7 as Amount from n";
        a.MergeFromQuery = 1;
        return a;
    }

    // The messages exactly as the merge makes them, through the pickup
    // folder, without its envelope lines; one curl transfer each.
    void WriteCurlConfig(int port) {
        pellora::Message message{pellora::InstallFolder(home_.Path())};
        if (message.SendMailMSSQL(Request("DROP")) != pellora::ResultList{"Mail sent"})
            throw std::runtime_error("the pickup merge failed");
        std::ofstream config(curlConfig_);
        bool first = true;
        // Directory order is unspecified, which does no harm because each message is paired with
        // the recipient from its own envelope lines.
        for (const auto& entry : fs::directory_iterator(home_.Path() / "drop")) {
            std::ifstream in(entry.path(), std::ios::binary);
            // Read in binary and whole, so that the CRLF line ends reach curl unchanged.
            std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string recipient;
            while (raw.starts_with("X-Sender: ") || raw.starts_with("X-Receiver: ")) {
                const std::size_t end = raw.find("\r\n");
                if (raw.starts_with("X-Receiver: ")) recipient = raw.substr(12, end - 12);
                raw.erase(0, end + 2);
            }
            // Written to the other temporary folder, so the directory being iterated does not
            // grow.
            const fs::path file = files_.Write(entry.path().filename().string(), raw);
            // "next" separates transfers and so is left out before the first one. Options do not
            // carry over it, hence the full set for each message.
            config << (first ? "" : "next\n") << "silent\nshow-error\nfail\nurl = \"smtp://127.0.0.1:" << port
                   << "/bench\"\nmail-from = \"reports@example.com\"\nmail-rcpt = \"" << recipient
                   << "\"\nupload-file = \"" << file.string() << "\"\n";
            first = false;
        }
    }

    // Members are initialized in this order: curlConfig_ is built from files_ and must stay below
    // it.
    int rows_;
    pellora::test::TempFolder home_;
    pellora::test::TempFolder files_;
    fs::path curlConfig_ = files_.Path() / "curl.config";
};

// A ratio below 1 means Pellora needed less time or memory than curl.
void Report(const std::string& name, double pellora, double peer) {
    std::printf("%s: pellora=%.3f peer=%.3f ratio=%.3f\n", name.c_str(), pellora, peer, pellora / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // atoi turns text that is not a number into 0, which ends up here as well. The check also
    // keeps the divisor of the averages above zero.
    if (rows < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: merge_bench [rows] [rounds]\n");
        return 2;
    }
    try {
        pellora::test::SmtpServerOptions options;
        options.Discard = true;
        // Started before the bench, whose settings and curl configuration contain its port.
        const pellora::test::SmtpServer server(options);
        const Bench bench(server.Port(), rows);
        double pelloraSeconds = 0;
        double curlSeconds = 0;
        long pelloraKb = 0;
        long curlKb = 0;
        for (int round = 0; round < rounds; ++round) {
            // The server's counters run on across rounds, so each round compares against its own
            // starting values.
            const int connections = server.Connections();
            const int accepted = server.Accepted();
            const ChildRun pellora = bench.RunPellora();
            if (server.Accepted() - accepted != rows || server.Connections() - connections != 1)
                throw std::runtime_error("the Pellora merge did not send every row over one connection");
            const ChildRun curl = bench.RunCurl();
            // The starting values are still those from before the Pellora run, so both runs count:
            // with 1000 rows, 2000 messages over 2 connections.
            if (server.Accepted() - accepted != 2 * rows || server.Connections() - connections != 2)
                throw std::runtime_error("curl did not send every message over one connection");
            // Progress goes to stderr and leaves stdout to the result lines.
            std::fprintf(stderr, "  merge of %d rows, round %d: pellora %.3fs %ldKB, curl %.3fs %ldKB\n", rows,
                         round + 1, pellora.Seconds, pellora.PeakKb, curl.Seconds, curl.PeakKb);
            pelloraSeconds += pellora.Seconds;
            curlSeconds += curl.Seconds;
            // Times are summed for an average, but for memory the worst round counts.
            pelloraKb = std::max(pelloraKb, pellora.PeakKb);
            curlKb = std::max(curlKb, curl.PeakKb);
        }
        // Converted before multiplying, so a large product cannot overflow int. With 1000 rows and
        // 3 rounds, 6 s in total is 2 ms per message.
        const double total = static_cast<double>(rows) * rounds;
        Report("merge_ms_per_message", 1000 * pelloraSeconds / total, 1000 * curlSeconds / total);
        Report("merge_peak_rss_kb_" + std::to_string(rows), static_cast<double>(pelloraKb),
               static_cast<double>(curlKb));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "merge_bench: %s\n", e.what());
        return 1;
    }
}
