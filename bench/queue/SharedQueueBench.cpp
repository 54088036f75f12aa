// The shared queue on PostgreSQL, on a throw-away cluster of its own
// (tests/support/postgres/pg-fixture.sh, socket only):
//   shared_queue_bench --throughput N   N digests of one batch delivered to a
//       discarding loopback SMTP server: tasks per second (claim, send, mark),
//       the shared store against Queue.xml in the same run; and how long a
//       queueing call takes while that delivery runs, on each store.
//   shared_queue_bench --kill [--units N] [--daemons N]   three `pellora serve`
//       on three installations sharing one store, a recording loopback SMTP
//       server counting Message-IDs, N units queued through all three
//       daemons' HTTP interface into the batches of three coming minutes, a
//       random daemon killed with SIGKILL every 5 s and started again, until
//       no batch is left.
// Figures go to standard output in bench/run's form, progress to standard error.
#include "common/Error.h"
#include "common/Guid.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/PgQueueStore.h"
#include "server/queue/Queue.h"
#include "server/queue/ScheduleTask.h"
#include "server/request/Message.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed on to the child processes, so that they keep this process's environment; /usr/bin/env
// needs its PATH to find psql.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pellora;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts args[0] with standard output and standard error both going to `log`. posix_spawn does not
// search PATH, so args[0] must be a path. The caller owns the returned process and has to reap it
// with Wait.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened for appending, so a daemon started again adds to its earlier log.
    // Descriptor 1 has to be opened before it is duplicated to 2, and the actions run in the order
    // they are added.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The pointers borrow the strings in `args`, which outlive the call; the cast is needed only
    // because posix_spawn takes non-const pointers.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The result is kept so that
    // the actions are destroyed on success and on failure alike.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Gives the raw wait status: zero means a normal exit with code 0, while an error code or a death
// by signal is non-zero. A wait interrupted by a signal is taken up again.
int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The throw-away cluster, stopped and removed at the end.
class Cluster {
public:
    // The process id in the path keeps the directories of two runs apart.
    Cluster() : state_("/tmp/pellora-queue-bench-" + std::to_string(::getpid())) {
        Fixture("start");
    }
    // An exception leaving a destructor would end the process, so a failed stop is swallowed.
    ~Cluster() {
        try {
            Fixture("stop");
        } catch (const std::exception&) {
        }
    }
    // A host that starts with a slash makes libpq use the Unix socket in that directory, so no
    // network port is involved. Installation takes this string as its QueueStore.
    std::string Address(const std::string& database) const {
        return "host=" + state_ + " port=" + std::to_string(kPort) + " user=postgres dbname=" + database;
    }
    // The session connects to the "postgres" database, as the new one does not exist yet. The name
    // goes in unquoted and so must be a plain identifier.
    void CreateDatabase(const std::string& name) const {
        const pid_t pid = Spawn({"/usr/bin/env", "psql", "-X", "-q", "-h", state_, "-p", std::to_string(kPort), "-U",
                                 "postgres", "-d", "postgres", "-c", "CREATE DATABASE " + name},
                                state_ + "/createdb.log");
        if (Wait(pid) != 0) throw std::runtime_error("createdb failed");
    }

    // The one value `sql` selects in `database`.
    std::string Query(const std::string& database, const std::string& sql) const {
        // Every query uses this one file, so Query must not run on two threads at once. Spawn
        // appends, so the file is removed first; otherwise the previous answer would stand before
        // the new one.
        const std::string out = state_ + "/query.out";
        std::error_code ec;
        fs::remove(out, ec);
        // -X keeps a user's psqlrc from changing the output, and -At prints the bare value without
        // header or padding.
        const pid_t pid = Spawn({"/usr/bin/env", "psql", "-X", "-q", "-At", "-h", state_, "-p", std::to_string(kPort),
                                 "-U", "postgres", "-d", database, "-c", sql},
                                out);
        if (Wait(pid) != 0) throw std::runtime_error("psql failed");
        std::string text = test::ReadFile(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

private:
    // With a socket-only cluster the port merely forms part of the socket's file name inside the
    // state directory.
    static constexpr int kPort = 5498;
    void Fixture(const char* action) const {
        const pid_t pid = Spawn({"/bin/bash", std::string(PELLORA_SOURCE_DIR) + "/tests/support/postgres/pg-fixture.sh",
                                 action, state_, std::to_string(kPort), "PostgreSQL Unicode"},
                                "/dev/null");
        if (Wait(pid) != 0) throw std::runtime_error(std::string("pg-fixture.sh ") + action + " failed");
    }
    std::string state_;
};

// An installation made from the shipped template, mailing through `smtpPort`.
// The key a caller of the daemons' SQL section BENCH gives.
constexpr const char* kInstanceKey = "bench-queue-key-3f9a0c27d18e4b";

// An empty `queueStore` leaves the QueueStore line out, which is how Throughput gets its
// file-backed side. The object owns its folder, so a daemon running on it must end before the
// object is destroyed.
class Installation {
public:
    Installation(int smtpPort, const std::string& queueStore, const std::string& admin = {}, int apiPort = 0)
        : home_(folder_.Path() / "home") {
        InitInstallFolder(home_, fs::path(PELLORA_SOURCE_DIR) / "install");
        folder_.Write("home/data.db", "");
        // The key belongs to this installation's folder, so it can be loaded only after the folder
        // is set up. ApiKey is stored encrypted with it, while PostRequest sends the plain text.
        const std::string key = LoadScramblerKey(InstallFolder(home_));
        // `admin` lands in the [ADMIN:Pellora] section because it comes before the next section
        // header; its lines have to bring their own line ends.
        folder_.Write("home/Pellora.ini",
                      "[ADMIN:Pellora]\r\nDebug=false\r\nApiPort=" + std::to_string(apiPort) +
                          "\r\nScheduler=serve\r\n" +
                          (queueStore.empty() ? "" : "QueueStore=" + queueStore + "\r\n") + admin +
                          "\r\n[SQL:BENCH]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
                          "ApiKey=" + EncryptString(kInstanceKey, key) +
                          "\r\nPrimaryMailServer=Smtp\r\n\r\n[MAIL:Smtp]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\n"
                          "RemoteServerPort=" + std::to_string(smtpPort) +
                          "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
    }
    const fs::path& Home() const { return home_; }

private:
    test::TempFolder folder_;
    // Built from folder_, so it must stay declared after it: members are initialised in the order
    // of declaration.
    fs::path home_;
};

// Waits until something listens on `port`.
void WaitForListener(int port) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // Each try takes a new socket, since the state of a socket is unspecified after a failed
        // connect. Tries are 50 ms apart, for 30 s at most.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (listening) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no daemon listens on port " + std::to_string(port));
}

// curl may deliver one response in several pieces, so each is appended. Returning anything other
// than the full byte count would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// POST /message/sendmailmssql to one daemon: true when it answered "Mail
// Queued"; `transport` tells a daemon out of reach (killed) from a refusal.
bool PostRequest(int port, const std::string& body, bool& transport, std::string& answer) {
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kInstanceKey).c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/message/sendmailmssql";
    answer.clear();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Requests run on several threads at once, so curl must not use signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer to the body, so `body` has to live until curl_easy_perform
    // returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    // Any curl failure counts as out of reach, including the 30 s timeout. It does not prove that
    // nothing was queued: a daemon may be killed after committing but before answering.
    transport = code != CURLE_OK;
    if (transport) return false;
    // With exceptions turned off, invalid JSON gives a discarded value; it has to be tested before
    // value() is called, which would throw on it.
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return status == 200 && !parsed.is_discarded() &&
           parsed.value("rows", nlohmann::json::array()) == nlohmann::json::array({"Mail Queued"});
}

QueuedUnit BenchUnit(const std::string& guid, int task, const BatchRun& run) {
    QueuedUnit unit;
    unit.Guid = guid;
    unit.Title = "Daily digest";
    unit.Run = run;
    unit.Recipient = "reader" + std::to_string(task) + "@example.com";
    unit.FromAddress = "reports@example.com";
    unit.MessageFormat = "html";
    unit.Subject = "Report";
    unit.SqlServer = "BENCH";
    unit.ExceptionMode = "stop";
    return unit;
}

// N tasks of one batch, all from one request of about 2 KB.
void Fill(const fs::path& home, int tasks, const std::string& batch) {
    const InstallFolder folder(home);
    const std::string guid = GenerateGUID();
    MessageDetails details;
    details.Subject = "Report";
    details.Message = "<table><tr><td>" + std::string(2000, 'x') + "</td></tr></table>";
    // The details are saved once under a guid that all units share, and before the units are
    // scheduled, so that no queued unit refers to details not yet there.
    SaveMessageDetails(folder, guid, details);
    std::vector<QueuedUnit> units;
    for (int i = 0; i < tasks; ++i) units.push_back(BenchUnit(guid, i, BatchRun::Named(batch)));
    ScheduleTasks(*OpenQueueStore(folder), units, {});
}

// This is a plain text search in the store's snapshot, so the id must be written exactly as it
// appears in the runat attribute.
bool HasBatch(const fs::path& home, const std::string& id) {
    return OpenQueueStore(InstallFolder(home))->Snapshot().find("runat=\"" + id + "\"") != std::string::npos;
}

// Here `p` is a fraction, not a percentage. The index is p * n cut to a whole number: 0.5 of 5
// values gives index 2. The bound keeps p = 1 from reading past the end, and no values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The queueing figures are milliseconds per call; QueueFailures counts the calls that threw, whose
// times are in the percentiles as well.
struct DeliveryFigures {
    double TasksPerSecond = 0;
    double QueueP50 = 0;
    double QueueP99 = 0;
    int QueueFailures = 0;
};

// One batch of `tasks` digests delivered while another thread queues one
// unit after another into a second batch.
DeliveryFigures Deliver(const fs::path& home, int tasks) {
    // The batch is filled before the clock starts, so that only its delivery is timed.
    Fill(home, tasks, "bench");
    std::atomic<bool> done{false};
    // Latencies and failures are plain variables: only the queueing thread writes them, and they
    // are read after it is joined. Only `done` is shared while both threads run, so it alone is
    // atomic.
    std::vector<double> latencies;
    int failures = 0;
    std::thread queueing([&] {
        const InstallFolder folder(home);
        const std::string guid = GenerateGUID();
        MessageDetails details;
        details.Subject = "Meanwhile";
        details.Message = "queued while a delivery runs";
        SaveMessageDetails(folder, guid, details);
        for (int i = 0; !done; ++i) {
            const auto start = Clock::now();
            try {
                // The store is opened anew for each unit, so the measured time covers opening it
                // as well as queueing. The "meanwhile" batch is not delivered here and stays in
                // the store.
                ScheduleTasks(*OpenQueueStore(folder), {BenchUnit(guid, i, BatchRun::Named("meanwhile"))}, {});
            } catch (const PelloraError&) {
                ++failures;
            }
            latencies.push_back(Ms(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    const std::vector<std::string> rows = Queue(InstallFolder(home)).ProcessQueue("bench");
    const double seconds = Ms(Clock::now() - start) / 1000;
    // The thread has to be stopped and joined before its figures are read, and before the throw
    // below, since destroying a joinable std::thread ends the process.
    done = true;
    queueing.join();
    if (rows != std::vector<std::string>{"Queue processed"}) throw std::runtime_error("the batch failed");
    return {tasks / seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.99), failures};
}

// The same batch delivered by `workers` deliveries at once (as by several
// daemons): tasks per second of them all.
double DeliverTogether(const fs::path& home, int tasks, int workers) {
    Fill(home, tasks, "together");
    const auto start = Clock::now();
    // A future from std::async waits in its destructor, so even if one delivery throws, the others
    // finish before `home` goes out of use.
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < workers; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return Queue(InstallFolder(home)).ProcessQueue("together"); }));
    for (auto& run : runs)
        if (run.get() != std::vector<std::string>{"Queue processed"}) throw std::runtime_error("a delivery failed");
    // The clock stops when the slowest delivery is done, so the rate is that of all together: 1000
    // tasks in 2 s give 500, however the workers shared them.
    const double seconds = Ms(Clock::now() - start) / 1000;
    // A delivery's own result does not show that the batch is finished, so the store itself is
    // asked whether any of it remains.
    if (HasBatch(home, "together")) throw std::runtime_error("the batch was left");
    return tasks / seconds;
}

int Throughput(int tasks) {
    // Declared first and so destroyed last: the cluster outlives the installation whose queue is
    // stored in it.
    Cluster cluster;
    cluster.CreateDatabase("bench_throughput");
    test::SmtpServerOptions options;
    options.Discard = true;
    test::SmtpServer smtp(options);
    const Installation shared(smtp.Port(), cluster.Address("bench_throughput"));
    const Installation file(smtp.Port(), "");
    std::cerr << "delivering " << tasks << " digests from each store\n";
    // The two stores are measured one after the other, so that they do not compete for the
    // machine.
    const DeliveryFigures pg = Deliver(shared.Home(), tasks);
    const DeliveryFigures xml = Deliver(file.Home(), tasks);
    std::printf("queue_tasks_per_second_%d: pellora_shared=%.0f file=%.0f ratio=%.2f\n", tasks, pg.TasksPerSecond,
                xml.TasksPerSecond, pg.TasksPerSecond / xml.TasksPerSecond);
    // The lower bound on the divisor avoids a division by zero when no queueing call was timed and
    // Percentile gave 0.
    std::printf("queueing_ms_p50_during_delivery: pellora_shared=%.2f file=%.2f ratio=%.3f\n", pg.QueueP50,
                xml.QueueP50, pg.QueueP50 / std::max(xml.QueueP50, 0.001));
    std::printf("queueing_ms_p99_during_delivery: pellora_shared=%.2f file=%.2f ratio=%.3f\n", pg.QueueP99,
                xml.QueueP99, pg.QueueP99 / std::max(xml.QueueP99, 0.001));
    std::printf("queueing_failures_during_delivery: pellora_shared=%d file=%d\n", pg.QueueFailures, xml.QueueFailures);
    // Only the shared store is delivered by two workers; the figure is set against the file
    // store's single delivery from above.
    const double together = DeliverTogether(shared.Home(), tasks, 2);
    std::printf("queue_tasks_per_second_%d_two_deliveries: pellora_shared=%.0f file=%.0f ratio=%.2f\n", tasks,
                together, xml.TasksPerSecond, together / xml.TasksPerSecond);
    return 0;
}

// A `pellora serve` that can be killed and started again.
class Daemon {
public:
    explicit Daemon(fs::path home) : home_(std::move(home)) { Start(); }
    // SIGTERM lets the daemon shut down by itself, and waiting for it keeps its home folder in
    // place until it has ended.
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait(pid_);
        }
    }
    // SIGKILL leaves the daemon no chance to finish or give back its work. It is reaped before the
    // next start, so two daemons never share the port. Kill returns before the new one listens,
    // and clients find the port closed meanwhile.
    void Kill() {
        ::kill(pid_, SIGKILL);
        Wait(pid_);
        Start();
    }

private:
    void Start() { pid_ = Spawn({PELLORA_EXECUTABLE, "serve", "--home", home_.string()}, home_ / "serve.log"); }
    fs::path home_;
    pid_t pid_ = -1;
};

// Counts the elements in the snapshot's XML at any depth; the number of tasks is given only when
// asked for.
std::size_t CountBatches(const fs::path& home, std::size_t* tasks = nullptr) {
    const std::string text = OpenQueueStore(InstallFolder(home))->Snapshot();
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    if (tasks) *tasks = document.select_nodes("//task").size();
    return document.select_nodes("//batch").size();
}

// Objects are declared in the order they depend on each other, so on an early exit the daemons end
// before their folders, the mail server and the cluster go.
int KillTest(int units, int daemons) {
    Cluster cluster;
    cluster.CreateDatabase("bench_kill");
    test::SmtpServer smtp;
    const std::string address = cluster.Address("bench_kill");
    std::vector<std::unique_ptr<Installation>> hosts;
    std::vector<int> ports;
    for (int i = 0; i < daemons; ++i) {
        // ports[i] belongs to hosts[i]; the clients below rely on this order when they move on to
        // the next daemon.
        ports.push_back(pellora::test::FreeLoopbackPort());
        hosts.push_back(std::make_unique<Installation>(smtp.Port(), address, "QueueLeaseSeconds=10\r\n", ports.back()));
    }
    // This call must also come before the trigger is created, since the trigger is attached to
    // pellora_queue.task.
    CountBatches(hosts[0]->Home());  // the tables, before the daemons race for them
    // Every task committed, whatever became of it later: a request killed
    // mid-transaction takes a number of the sequence and leaves no task.
    cluster.Query("bench_kill",
                  "CREATE TABLE public.bench_task_made (id bigint); CREATE FUNCTION public.bench_task_made() RETURNS "
                  "trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO public.bench_task_made VALUES (NEW.id); RETURN NEW; "
                  "END$$; CREATE TRIGGER bench_task_made AFTER INSERT ON pellora_queue.task FOR EACH ROW EXECUTE "
                  "FUNCTION public.bench_task_made()");
    std::vector<std::unique_ptr<Daemon>> running;
    for (const auto& host : hosts) running.push_back(std::make_unique<Daemon>(host->Home()));
    for (const int port : ports) WaitForListener(port);

    // The batches of the three minutes after the coming one.
    const auto now = std::chrono::floor<std::chrono::minutes>(LocalNow());
    // The time is cut to the minute first: at 12:00:40 the batches are those of 12:02, 12:03 and
    // 12:04, so the first is more than a minute away.
    const std::vector<std::string> batches = {BatchId(now + std::chrono::minutes(2)),
                                              BatchId(now + std::chrono::minutes(3)),
                                              BatchId(now + std::chrono::minutes(4))};
    std::atomic<bool> finished{false};
    std::atomic<int> kills{0};
    std::thread killer([&] {
        // The fixed seed makes the sequence of chosen daemons the same on each run; the moments at
        // which they are hit still vary.
        std::mt19937 random(20270103);
        while (!finished) {
            // The 5 s pause is split into 50 steps of 100 ms, so that the thread notices the end
            // of the test quickly.
            for (int i = 0; i < 50 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (finished) break;
            running[random() % running.size()]->Kill();
            ++kills;
        }
    });

    // Paced over 150 s, batch after batch, so that the last units are
    // queued while the first batch is delivered and daemons are killed:
    // unit j goes to batch j / (units / 3), at 150 s * j / units.
    std::mutex mutex;
    // Guarded by the mutex, as is firstRefusal, because all client threads write to them; the two
    // counters are atomic instead.
    std::vector<double> latencies;
    std::atomic<int> refused{0};
    std::atomic<int> failedOver{0};
    std::string firstRefusal;
    std::vector<std::thread> queueing;
    const auto queueingStart = Clock::now();
    // Rounded up, so that three batches hold all units: 3000 units give 1000 each, and 10 give 4,
    // 4 and 2.
    const int perBatch = (units + 2) / 3;
    for (int h = 0; h < daemons; ++h)
        queueing.emplace_back([&, h] {
            // Each client takes every `daemons`-th unit from its own number on, so no unit is
            // queued by two clients: of three, client 1 takes 1, 4, 7 and so on.
            for (int j = h; j < units; j += daemons) {
                // Waiting for a fixed point in time keeps a slow request from delaying the whole
                // schedule; unit 1500 of 3000 is due at 75000 ms. The LL makes the product 64-bit,
                // as large unit counts would overflow an int.
                std::this_thread::sleep_until(queueingStart + std::chrono::milliseconds(150000LL * j / units));
                // The position in the batch picks one of 250 recipients and one of two senders.
                // The pairs repeat after 500 units, so in a batch of 1000 each pair occurs twice:
                // positions 0 and 500 both go from reports to r0.
                const int k = j % perBatch;
                const nlohmann::json request{
                    {"Recipients", "r" + std::to_string(k % 250) + "@example.com"},
                    {"FromAddress", (k / 250) % 2 ? "sales@example.com" : "reports@example.com"},
                    {"Subject", "Report " + std::to_string(j)},
                    {"Message", "Body of report " + std::to_string(j)},
                    {"SqlServer", "BENCH"},
                    {"CallingUser", "clerk"},
                    {"CallingDb", "main"},
                    {"Queue", batches[static_cast<std::size_t>(std::min(j / perBatch, 2))]}};
                const std::string body = request.dump();
                // Through this client's daemon; one that was killed is out of
                // reach until it is back, so the request goes to the next.
                const auto start = Clock::now();
                bool queued = false;
                std::string answer;
                for (int attempt = 0; attempt < 30 && !queued; ++attempt) {
                    bool transport = false;
                    // Client 1 of three tries daemons 1, 2, 0 and then 1 again.
                    const int port = ports[static_cast<std::size_t>((h + attempt) % daemons)];
                    queued = PostRequest(port, body, transport, answer);
                    // Any HTTP answer ends the loop, a refusal included; only a daemon out of
                    // reach is worth another try.
                    if (!transport) break;
                    ++failedOver;
                    // The pause comes only after every daemon has been tried once, so moving on to
                    // a living one costs no extra wait. With three daemons that is after attempts
                    // 2, 5, 8 and so on.
                    if (attempt % daemons == daemons - 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // The time includes failed attempts and pauses, as the caller would have to wait
                // for them too.
                const double ms = Ms(Clock::now() - start);
                if (!queued) {
                    ++refused;
                    // This lock ends with the if block, which it must: the mutex is not recursive,
                    // and it is taken again just below.
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (firstRefusal.empty()) firstRefusal = answer;
                }
                const std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(ms);
            }
        });
    for (std::thread& t : queueing) t.join();
    // Every task made, delivered meanwhile or waiting.
    const std::size_t tasks = std::stoul(cluster.Query("bench_kill", "SELECT count(*) FROM public.bench_task_made"));
    std::cerr << units << " units queued in " << tasks << " tasks (" << kills.load()
              << " kills so far); waiting for the batches\n";

    const auto deadline = Clock::now() + std::chrono::minutes(10);
    // The killer goes on during this wait, so the batches are delivered under kills as well. After
    // ten minutes the test gives up, and what is left counts against it.
    while (CountBatches(hosts[0]->Home()) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    finished = true;
    // The killer replaces processes inside `running`, so it must have ended before the daemons are
    // cleared.
    killer.join();
    const std::size_t left = CountBatches(hosts[0]->Home());
    // Stopping the daemons before the messages are read makes sure that none of them sends another
    // one during the count.
    running.clear();

    std::map<std::string, int> byId;
    // A message without a Message-ID is counted under the empty string, which the pass condition
    // rules out.
    for (const test::ReceivedMessage& message : smtp.Messages())
        ++byId[message.Message.Header("Message-ID").value_or("")];
    int duplicates = 0;
    // Only the copies beyond the first count, so an id received three times adds 2.
    for (const auto& [id, count] : byId) duplicates += count - 1;
    const double p99 = Percentile(latencies, 0.99);
    std::printf("kill_units: %d\nkill_tasks: %zu\nkill_digests_distinct: %zu\nkill_duplicates: %d\nkill_kills: %d\n"
                "kill_batches_left: %zu\nkill_refused_requests: %d\nkill_requests_sent_to_another_daemon: %d\n"
                "kill_queueing_ms_p50: %.2f\nkill_queueing_ms_p99: %.2f\n",
                units, tasks, byId.size(), duplicates, kills.load(), left, refused.load(), failedOver.load(),
                Percentile(latencies, 0.5), p99);
    if (!firstRefusal.empty()) std::fprintf(stderr, "first refusal: %s\n", firstRefusal.c_str());
    // The digests are compared with the tasks made, not with the units, because several units can
    // share a task. One duplicate per kill is allowed: a daemon may die after the mail is accepted
    // but before the task is marked as sent.
    const bool pass = byId.size() == tasks && byId.count("") == 0 && duplicates <= kills && left == 0 &&
                      refused == 0 && p99 < 50;
    std::printf("kill_pass: %s\n", pass ? "yes" : "no");
    return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("The shared queue on PostgreSQL: throughput and a kill test");
    int throughput = 0;
    bool kill = false;
    int units = 3000;
    int daemons = 3;
    app.add_option("--throughput", throughput, "Digests of one batch to deliver from each store");
    app.add_flag("--kill", kill, "Run the kill test");
    app.add_option("--units", units, "Units the kill test queues");
    app.add_option("--daemons", daemons, "Daemons of the kill test");
    CLI11_PARSE(app, argc, argv);
    // Writing to a connection whose daemon was killed would otherwise raise SIGPIPE and end the
    // benchmark; ignored, it becomes an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // If both modes are given, the throughput run wins. Without either, the help is printed
        // and the exit code is 2, the same as for an exception.
        if (throughput > 0) return Throughput(throughput);
        if (kill) return KillTest(units, daemons);
        std::cerr << app.help();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "shared_queue_bench: " << e.what() << "\n";
        return 2;
    }
}
