// How long delivering one batch holds the queue's lock: a batch of N units
// (one task, so one digest) of about 2 KB each is delivered by ProcessQueue
// to a loopback SMTP server (aiosmtpd, discarding what it gets), while a
// queueing call waits for the lock; against curl uploading the very same
// digest, which is the part of the hold that sending alone costs. The lock's
// hold ends when the waiting call gets it; the delivery's whole run ends when
// ProcessQueue returns its result, the units' folders being removed after the
// lock on the process's remover thread; "removed" is when they are gone,
// waited for before curl runs so that the two never share the disk. A further
// line times that removal alone (RemoveFiles) against the same upload.
//   digest_bench [units] [rounds]
// Prints bench/run's one-line form: milliseconds.
#include "common/Error.h"
#include "server/queue/DeliveredFiles.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/QueueDigest.h"
#include "server/queue/Queue.h"
#include "server/queue/ScheduleTask.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Builds a throwaway installation, saves one digest to a file, then in each round fills the queue,
// delivers it and has curl send the saved file to the same server. Bench owns the installation and
// the folder for the saved digest, while main owns the server and sets the order of calls. Fill
// comes before every Deliver, so that each round has a full batch to time. Figures for each round
// go to stderr, and only the medians go to stdout.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench {
public:
    Bench(int port, int units) : units_(units) {
        // The settings name two mail servers, Smtp on the given port and Drop, which writes into a
        // local folder. PrimaryMailServer chooses between them, and DigestFile rewrites that one
        // line for a single delivery.
        home_.Write("Pellora.ini",
                    "[ADMIN:Pellora]\r\nDebug=false\r\n\r\n[SQL:BENCH]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\n"
                    "DataSource=data.db\r\nPrimaryMailServer=Smtp\r\n\r\n[MAIL:Smtp]\r\nSendMethod=2\r\n"
                    "RemoteServerName=127.0.0.1\r\nRemoteServerPort=" + std::to_string(port) +
                    "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n"
                    "[MAIL:Drop]\r\nSendMethod=1\r\nLocalMailPickupFolder=" + (home_.Path() / "drop").string() +
                    "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
        // DigestFile iterates over this folder, and directory_iterator throws when its folder does
        // not exist.
        fs::create_directories(home_.Path() / "drop");
    }

    // Queues the batch afresh: N units of one task.
    void Fill() const {
        const pellora::InstallFolder home(home_.Path());
        std::vector<pellora::QueuedUnit> units;
        for (int i = 0; i < units_; ++i) {
            pellora::QueuedUnit unit;
            unit.Guid = Guid(i);
            unit.Title = "Daily digest";
            unit.Run = pellora::BatchRun::Named("bench");
            unit.Recipient = "reader@example.com";
            unit.MessageFormat = "html";
            unit.Subject = "Report " + std::to_string(i);
            unit.SqlServer = "BENCH";
            units.push_back(unit);
            pellora::MessageDetails details;
            details.Subject = unit.Subject;
            // With its tags the body is 15 + 2000 + 18 = 2033 bytes, so the default 500 units
            // carry about 1 MB.
            details.Message = "<table><tr><td>" + std::string(2000, 'x') + "</td></tr></table>";
            // Details are filed under the unit's own Guid, and all of them are saved before
            // ScheduleTasks queues the units in one call.
            pellora::SaveMessageDetails(home, unit.Guid, details);
        }
        pellora::FileQueueStore store = pellora::InstallationQueue(home);
        pellora::ScheduleTasks(store, units, nullptr);
    }

    struct Delivery {
        double Hold = 0;    // from the start until a queueing call got the lock
        double Wait = 0;    // how long that call, started just after, waited
        double Whole = 0;    // until ProcessQueue returned its result
        double Removed = 0;  // until the units' folders were gone
    };

    Delivery Deliver() const {
        const pellora::InstallFolder home(home_.Path());
        std::promise<void> locked;
        const auto start = Clock::now();
        auto waiter = std::async(std::launch::async, [&] {
            locked.get_future().wait();
            const auto asked = Clock::now();
            pellora::FileQueueStore store = pellora::InstallationQueue(home);
            const auto handle = store.Lock();
            return std::make_pair(MillisecondsSince(start), MillisecondsSince(asked));
        });
        std::thread signal([&] {
            // The delivery takes the lock within its first steps; ask a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            locked.set_value();
        });
        std::vector<std::string> rows;
        try {
            rows = pellora::Queue(home).ProcessQueue("bench");
        } catch (...) {
            signal.join();
            throw;
        }
        const double whole = MillisecondsSince(start);
        pellora::WaitForFileRemovals();
        const double removed = MillisecondsSince(start);
        signal.join();
        if (rows != std::vector<std::string>{"Queue processed"}) throw std::runtime_error("the batch failed");
        const auto [hold, wait] = waiter.get();
        return {hold, wait, whole, removed};
    }

    // Removing the units' folders alone, made as queueing makes them.
    double RemoveUnitFolders() const {
        const pellora::InstallFolder home(home_.Path());
        std::vector<std::string> guids;
        for (int i = 0; i < units_; ++i) {
            guids.push_back(Guid(units_ + i));
            pellora::MessageDetails details;
            details.Message = "<table><tr><td>" + std::string(2000, 'x') + "</td></tr></table>";
            pellora::SaveMessageDetails(home, guids.back(), details);
        }
        const auto start = Clock::now();
        pellora::RemoveFiles(home, guids, {});
        return MillisecondsSince(start);
    }

    // The digest exactly as sent, through the pickup folder, for curl.
    fs::path DigestFile() {
        Fill();
        std::string ini = ReadAll(home_.Path() / "Pellora.ini");
        WriteIni(ini, "PrimaryMailServer=Drop");
        pellora::Queue(pellora::InstallFolder(home_.Path())).ProcessQueue("bench");
        pellora::WaitForFileRemovals();
        WriteIni(ini, "PrimaryMailServer=Smtp");
        for (const auto& entry : fs::directory_iterator(home_.Path() / "drop")) {
            std::string raw = ReadAll(entry.path());
            while (raw.starts_with("X-Sender: ") || raw.starts_with("X-Receiver: ")) raw.erase(0, raw.find("\r\n") + 2);
            return files_.Write("digest.eml", raw);
        }
        throw std::runtime_error("no digest was written");
    }

private:
    static std::string Guid(int i) {
        char text[40];
        // Zero padding keeps the length fixed: 7 ends in 000000000007, and the 38 characters with
        // their terminator fit the 40 bytes.
        std::snprintf(text, sizeof text, "{00000000-0000-0000-0000-%012d}", i);
        return text;
    }
    static std::string ReadAll(const fs::path& file) { return pellora::test::ReadFile(file); }
    void WriteIni(std::string ini, const std::string& primary) const {
        const std::size_t at = ini.find("PrimaryMailServer=");
        // Replaces the text from the key up to its line break, so primary has to hold key and
        // value, as in "PrimaryMailServer=Drop".
        ini.replace(at, ini.find("\r\n", at) - at, primary);
        home_.Write("Pellora.ini", ini);
    }

    int units_;
    pellora::test::TempFolder home_;
    pellora::test::TempFolder files_;
};

double CurlUpload(int port, const fs::path& file) {
    const std::string url = "smtp://127.0.0.1:" + std::to_string(port) + "/bench";
    std::vector<std::string> args = {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--url", url,
                                     "--mail-from", "reports@example.com", "--mail-rcpt", "reader@example.com",
                                     "--upload-file", file.string()};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must stay unchanged until the process
    // has been started.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The time covers starting the curl process and waiting for its exit, not the transfer alone.
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start curl");
    int status = 0;
    // A signal can interrupt waitpid before curl ends, so EINTR repeats the wait.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("curl: wait failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return MillisecondsSince(start);
}

void Report(const std::string& name, double pellora, double peer) {
    std::printf("%s: pellora=%.3f peer=%.3f ratio=%.3f\n", name.c_str(), pellora, peer, pellora / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (units < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: digest_bench [units] [rounds]\n");
        return 2;
    }
    try {
        pellora::test::SmtpServerOptions options;
        options.Discard = true;
        const pellora::test::SmtpServer server(options);
        Bench bench(server.Port(), units);
        const fs::path digest = bench.DigestFile();
        std::vector<double> holds, waits, wholes, removeds, uploads, removals;
        for (int round = 0; round < rounds; ++round) {
            bench.Fill();
            const auto delivery = bench.Deliver();
            const double upload = CurlUpload(server.Port(), digest);
            std::fprintf(stderr,
                         "  %d units, round %d: lock held %.1f ms, a queueing call waited %.1f ms, delivery %.1f ms, "
                         "folders gone %.1f ms, curl %.1f ms\n",
                         units, round + 1, delivery.Hold, delivery.Wait, delivery.Whole, delivery.Removed, upload);
            removals.push_back(bench.RemoveUnitFolders());
            holds.push_back(delivery.Hold);
            waits.push_back(delivery.Wait);
            wholes.push_back(delivery.Whole);
            removeds.push_back(delivery.Removed);
            uploads.push_back(upload);
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        Report("digest_lock_hold_ms_" + std::to_string(units), median(holds), median(uploads));
        Report("digest_delivery_ms_" + std::to_string(units), median(wholes), median(uploads));
        Report("digest_files_removed_ms_" + std::to_string(units), median(removeds), median(uploads));
        Report("digest_unit_removal_ms_" + std::to_string(units), median(removals), median(uploads));
        std::printf("digest_queueing_wait_ms_%d: pellora=%.3f\n", units, median(waits));
        return 0;
    } catch (const pellora::PelloraError& e) {
        std::fprintf(stderr, "digest_bench: %d %s: %s\n", e.Number(), e.Source().c_str(), e.Description().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "digest_bench: %s\n", e.what());
        return 1;
    }
}
