// The daemon under load: a real `pellora serve` process kept busy by
// concurrent clients (libcurl, one handle each) posting /message/sendmailmssql
// (a 100-row SQLite query rendered as HTML into the body and mailed to a
// loopback SMTP server), side by side with the very same request run
// in-process through Message::SendMailMSSQL by as many threads. What the
// daemon adds over the in-process run is the cost of its HTTP and JSON layer;
// GET /mail/version, which does no work, shows that layer alone. Each round
// runs the daemon and the in-process side back to back (in turns first), so
// that both see the same machine load, and the share is the median of the
// rounds'. With --sequential, only the everyday case instead: one request
// with a 10-row result at a time, a curl process through the daemon against
// sqlite3 rendering the same rows and a curl process mailing them. With
// --mail, only mail: requests that carry a message and no query, one after
// another, against one curl process sending the same message as often over
// one SMTP connection. Figures go to standard output, progress to standard
// error; see bench/README.md.
//   daemon_bench [--requests N] [--clients N] [--rounds N] [--warmup N] [--workers N] [--pellora PATH] [--daemon-only]
//   daemon_bench --sequential N [--rounds N] [--pellora PATH]   one 10-row request at a time, as processes
//   daemon_bench --mail N [--rounds N] [--pellora PATH]         N messages a side per round
#include "common/InstallFolder.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "server/http/RequestJson.h"
#include "server/request/Message.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Written encrypted into both SQL sections by BenchInstallation and sent in plain text as the
// bearer token, so one key serves the load and the check requests.
constexpr const char* kInstanceKey = "bench-instance-key-5d0c71e2a94b";
// Belongs to the ADMIN section; here only the GET of /mail/version is sent with it.
constexpr const char* kAdminKey = "bench-admin-key-83f1c6b40e27d5";
constexpr const char* kLoadInstance = "BENCH";    // mails to the discarding SMTP server
constexpr const char* kCheckInstance = "CHECK";  // mails to the recording one
// Larger than either query's row count, so the LIMIT in OrdersQuery decides the size of a result,
// not the table.
constexpr int kTableRows = 1000;
constexpr int kQueryRows = 100;
constexpr int kEverydayRows = 10;  // the one-at-a-time comparison's result
// Printed as the peer of the three share figures: a share of 4 % gives the ratio 0.800, and a
// ratio above 1 means the goal is missed. It has no influence on the exit status.
constexpr double kLayerGoalPct = 5.0;

struct Options {
    int Requests = 10000;
    int Clients = 16;
    int Rounds = 20;
    int Warmup = 1000;
    int Workers = 16;
    int Sequential = 0;  // requests a side per round of the one-at-a-time comparison
    int Mail = 0;        // messages a side per round of the mail comparison
    bool DaemonOnly = false;
    // Started with execv, which does not search PATH, so this has to be a path to the file.
    std::string Program = PELLORA_EXECUTABLE;  // the pellora that serves
};

void Progress(const std::string& line) { std::cerr << line << std::endl; }

// ---------------------------------------------------------------- installation

void RunSqlite(const fs::path& file, const std::string& sql) {
    // SQLite can hand back a handle even when opening fails, so the unique_ptr takes it before the
    // result is looked at. Closing a null handle does nothing.
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    // SQLite allocates this text. It is copied into a std::string before being freed, so the
    // exception does not refer to released memory.
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string error = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("SQLite: " + error);
    }
}

// An installation made from the shipped template, its SQL Server sections on
// a SQLite file of kTableRows orders, both keys set.
class BenchInstallation {
public:
    // The folder is initialised first, then gets its database, and the ini is written last with
    // the ports of the two SMTP servers. Those must therefore be listening already, and a daemon
    // can only be started on this home once the constructor has returned.
    BenchInstallation(int loadSmtpPort, int checkSmtpPort, int workers) : home_(scratch_.Path() / "home") {
        pellora::InitInstallFolder(home_, fs::path(PELLORA_SOURCE_DIR) / "install");
        // Each value is computed from i, so every run gets the same table. Row 1 is 'Customer 1 &
        // Sons <1>', South, 13.37, 2024-01-02, paid 1. The ampersand and angle brackets make the
        // HTML rendering escape something in every row, and the CASE has no ELSE, so rows with i %
        // 4 = 3 have a NULL region.
        RunSqlite(home_ / "data.db",
                  "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT NOT NULL, region TEXT, "
                  "amount NUMERIC, ordered TEXT, paid INTEGER);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kTableRows) +
                      ") INSERT INTO orders SELECT i, 'Customer ' || i || ' & Sons <' || (i % 7) || '>', "
                      "CASE i % 4 WHEN 0 THEN 'North' WHEN 1 THEN 'South' WHEN 2 THEN 'East' END, "
                      "round((i * 1337) % 500000 / 100.0, 2), date('2024-01-01', '+' || (i % 365) || ' days'), "
                      "i % 2 FROM n;");
        // Loaded from this very installation, because the ini stores the API keys encrypted with
        // it while the clients send them in plain text.
        const std::string key = pellora::LoadScramblerKey(pellora::InstallFolder(home_));
        const auto keyLine = [&](const char* plain) { return "ApiKey=" + pellora::EncryptString(plain, key) + "\r\n"; };
        // The mailServer text has to equal the name of a mailSection below. That link sends BENCH
        // requests to the load server and CHECK requests to the recording one.
        const auto sqlSection = [&](const char* name, const char* mailServer) {
            return std::string("[SQL:") + name + "]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n" +
                   "PrimaryMailServer=" + mailServer + "\r\n" + keyLine(kInstanceKey) + "\r\n";
        };
        const auto mailSection = [](const char* name, int port) {
            return std::string("[MAIL:") + name + "]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\n" +
                   "RemoteServerPort=" + std::to_string(port) +
                   "\r\nConnectionTimeout=30\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n";
        };
        // Truncating replaces any Pellora.ini already in the folder. Port 0 leaves the choice of
        // port to the start of the daemon, and ServeProcess reads the actual one from its log. The
        // stream is a temporary, so the file is flushed and closed at the end of this statement,
        // before a daemon can read it.
        std::ofstream(home_ / "Pellora.ini", std::ios::binary | std::ios::trunc)
            << "[ADMIN:Pellora]\r\nDebug=false\r\nApiPort=0\r\nApiWorkers=" << workers
            << "\r\nApiWaiting=64\r\nApiWaitSeconds=120\r\n"
            << keyLine(kAdminKey) << "\r\n"
            << sqlSection(kLoadInstance, "Load") << sqlSection(kCheckInstance, "Check") << mailSection("Load", loadSmtpPort)
            << mailSection("Check", checkSmtpPort);
    }

    const fs::path& Home() const { return home_; }
    // For files that belong to the run but not to the installation, such as the daemon's log.
    const fs::path& Scratch() const { return scratch_.Path(); }

private:
    // Must stay declared before home_, whose initialiser uses its path.
    pellora::test::TempFolder scratch_;
    fs::path home_;
};

// The ordering by id makes the LIMIT pick the same rows each time, so the two sides render
// identical results.
std::string OrdersQuery(int rows) {
    return "SELECT id, customer, region, amount, ordered, paid FROM orders ORDER BY id LIMIT " + std::to_string(rows);
}

// What the stored procedure would post: the named arguments it was given.
std::string RequestBody(const char* instance, int rows = kQueryRows) {
    // The nested pairs become one JSON object, since every inner list has two elements and starts
    // with a string. The in-process side parses this same text into its arguments, so both sides
    // work from one definition of the request. The instance picks the SQL section and through it
    // the SMTP server.
    return json{{"Recipients", "clerk@example.com"},
                {"Subject", "The first orders"},
                {"Message", "<p>The first " + std::to_string(rows) + " orders:</p>{Query1}"},
                {"Query", OrdersQuery(rows)},
                {"MessageFormat", "HTML"},
                {"SqlServer", instance},
                {"CallingUser", "clerk"},
                {"CallingDb", "main"},
                {"SPID", 51}}
        .dump();
}

// ---------------------------------------------------------------- the daemon process

// /proc figures of one process.
long StatusKb(pid_t pid, const std::string& field) {
    // A line such as "VmRSS:   12345 kB" yields 12345: the text after the colon goes to stol,
    // which skips the blanks and stops at the unit. "Threads" has no unit, so for that field the
    // result is a plain count.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    // Also reached when the process has gone and the file cannot be opened, so figures must be
    // read before the daemon is stopped.
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// CPU seconds and minor page faults of a process so far.
struct ProcessUsage {
    // Both figures are running totals since the process started. RunRound reads them before and
    // after a round and keeps the difference.
    double CpuSeconds = 0;
    double MinorFaults = 0;
};

ProcessUsage UsageOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // text is cut after the last one. Skipping two characters, the parenthesis and the blank,
    // makes the state the first word read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3, minflt 10, utime 14, stime 15.
    for (int i = 3; i < 10; ++i) fields >> field;
    // The loop has consumed fields 3 to 9, so the next word is field 10. The three reads into
    // `field` skip 11 to 13 and leave the stream at utime.
    double faults = 0, user = 0, system = 0;
    fields >> faults >> field >> field >> field >> user >> system;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return ProcessUsage{(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)), faults};
}

// The counterpart of UsageOf for the in-process side, whose work happens in this process.
// RUSAGE_SELF adds up all threads, so the crew's work is included.
ProcessUsage OwnUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return ProcessUsage{seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

// Owns one daemon from fork to reaping. The constructor returns only once the daemon has logged
// its port, so Port() is usable as soon as the object exists.
class ServeProcess {
public:
    ServeProcess(const std::string& program, const fs::path& home, const fs::path& logFile) : logFile_(logFile) {
        // This string and the argument array are built before the fork. In the child of a
        // multithreaded process only async-signal-safe calls are allowed, which rules out
        // allocating there, and both have to stay alive until execv.
        const std::string homeText = home.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                                const_cast<char*>(homeText.c_str()), const_cast<char*>("serve"), nullptr};
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // The child sends standard output and standard error to the log file, where WaitForPort
        // looks for the port. It leaves through _exit, so that the exit handlers and stdio buffers
        // inherited from the parent are not run or flushed a second time. A failed execv ends it
        // with 127, which the parent notices while waiting for the port.
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || err < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(err, 1);
            ::dup2(err, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The log file may not exist yet or may still be empty at this point; the wait polls until
        // the daemon has written its line.
        WaitForPort();
    }
    ~ServeProcess() { Stop(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }
    // Reads the whole file anew on each call, so the result is a snapshot of what the daemon has
    // written so far.
    std::string Log() const { return pellora::test::ReadFile(logFile_); }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int Stop() {
        // Once the child has been reaped its pid may be given to another process, so a second
        // call, such as the destructor's after an explicit Stop, sends no signal and returns the
        // remembered status.
        if (pid_ <= 0) return exitStatus_;
        ::kill(pid_, SIGTERM);
        // Up to 3000 polls 10 ms apart give the daemon about 30 s to finish before it is killed.
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A daemon ended by a signal has no exit code and counts as -1, which Run treats
                // as a failure just like a nonzero code.
                return exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return exitStatus_ = -1;
    }

private:
    void WaitForPort() {
        const std::regex listening(R"(serving .* on http://127\.0\.0\.1:(\d+))");
        // The same limit as in Stop, about 30 s of polling.
        for (int i = 0; i < 3000; ++i) {
            std::smatch match;
            const std::string log = Log();
            if (std::regex_search(log, match, listening)) {
                port_ = std::stoi(match[1]);
                return;
            }
            // Without this test a daemon that fails at its start, or a program that could not be
            // executed, would be waited for until the limit. The child is reaped here, and the log
            // read just before goes into the message.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("pellora serve ended at once: " + log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("pellora serve did not start: " + Log());
    }

    fs::path logFile_;
    // Minus one means that there is no child left to signal or wait for.
    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
};

// ---------------------------------------------------------------- clients

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees every node of the list, so only the head may be owned.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may deliver one answer in several pieces, so each is appended; Perform empties the
// string beforehand. Returning anything but the number of bytes received would make libcurl abort
// the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One caller's connection to the daemon: a libcurl handle kept for all its
// requests, so libcurl reuses the connection whenever the daemon keeps it open.
class HttpClient {
public:
    // A null body leaves the handle at libcurl's default, a GET. A body is not copied: libcurl
    // keeps the pointer, so the string must outlive the client and stay unchanged.
    HttpClient(int port, const std::string& path, const std::string& key, const std::string* body)
        : handle_(curl_easy_init()), url_("http://127.0.0.1:" + std::to_string(port) + path) {
        headers_.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        // Appending returns the head of the same list. The pointer is released first, because
        // otherwise reset would free the list it is just about to own.
        headers_.reset(curl_slist_append(headers_.release(), ("Authorization: Bearer " + key).c_str()));
        CURL* h = handle_.get();
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        // The handles run on many threads at once, and without this option libcurl may use signals
        // for its timeouts, which are not suited to threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
        // The handle keeps the address of this member, so a client must not be moved once built.
        // The factories in Run create it with make_shared and share the pointer instead.
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer_);
        if (body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
            // Given explicitly, so that libcurl does not have to measure the text for each
            // request.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
    }

    // The failure of one request, empty when it was answered 200 with `expected`.
    std::string Perform(const std::function<bool(const json&)>& expected) {
        // The string keeps its capacity, so later answers of the same size need no new allocation.
        answer_.clear();
        const CURLcode code = curl_easy_perform(handle_.get());
        if (code != CURLE_OK) return std::string("transport: ") + curl_easy_strerror(code);
        long status = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
        // Parsing without exceptions turns an answer that is not JSON into a discarded value. That
        // is tested before the content is, so such an answer becomes a failure text with its first
        // 300 characters.
        const json body = json::parse(answer_, nullptr, false);
        if (status != 200 || body.is_discarded() || body.contains("error") || !expected(body))
            return "status " + std::to_string(status) + ": " + answer_.substr(0, 300);
        return {};
    }

private:
    std::unique_ptr<CURL, CurlDeleter> handle_;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
    std::string url_;
    std::string answer_;
};

// A missing "rows" counts as an empty array and fails the comparison. Only an array with exactly
// this one text passes.
bool MailSentRows(const json& body) { return body.value("rows", json::array()) == json::array({"Mail sent"}); }

// ---------------------------------------------------------------- rounds

// The outcome of `count` requests made by `clients` threads at once.
struct Round {
    // The time from the start to the last client's end, not the sum of the latencies. With 16
    // clients the latencies add up to roughly 16 times as much.
    double WallSeconds = 0;
    double CpuSeconds = 0;  // of the process that does the work
    double MinorFaults = 0;
    int Count = 0;
    int Errors = 0;
    std::vector<double> LatenciesMs;
};

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an
// empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One request of one client thread: the failure text, empty on success.
using RequestFn = std::function<std::string()>;
using ClientFactory = std::function<RequestFn()>;

// The client threads: the same ones for every round of both sides, as the
// daemon's own threads are the same ones for all its requests.
class Crew {
public:
    // The threads start in the constructor's body, when the mutex, the conditions and the counters
    // are already initialised, and then wait in Serve for the first task.
    explicit Crew(int size) {
        for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Serve(i); });
    }
    ~Crew() {
        {
            // Set under the mutex, so that a thread which has just tested its condition but is not
            // asleep yet cannot miss the notification and leave join waiting.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    int Size() const { return static_cast<int>(threads_.size()); }

    // Runs `task(i)` on every thread i and waits until all have returned.
    void RunOnAll(const std::function<void(int)>& task) {
        // Only the address of the task is stored. That suffices because this call does not return
        // before every thread has finished with it. Calls must come from one thread at a time,
        // since there is a single task slot.
        std::unique_lock lock(mutex_);
        task_ = &task;
        running_ = Size();
        // The new number is what tells a thread that there is work. A fast thread that has
        // finished generation 1 finds the number unchanged and sleeps until 2, so each thread runs
        // the task exactly once per call.
        ++generation_;
        start_.notify_all();
        // Waiting releases the mutex, which the threads need in order to pick up the task.
        done_.wait(lock, [this] { return running_ == 0; });
        task_ = nullptr;
    }

private:
    void Serve(int index) {
        // Equal to the initial generation_. A thread that first gets here after RunOnAll has
        // raised the number to 1 sees the difference and starts at once, so no wake-up is lost.
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            // Copied under the lock and run without it; otherwise the threads would execute their
            // tasks one after another. A task must not let an exception escape, as that would end
            // the program.
            const std::function<void(int)>* task = task_;
            lock.unlock();
            (*task)(index);
            lock.lock();
            // Only the last thread to finish wakes RunOnAll, and it does so while holding the
            // mutex.
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    // Set only while RunOnAll is waiting; guarded by mutex_, as are the three members below.
    const std::function<void(int)>* task_ = nullptr;
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
};

// Makes one client per crew thread, lets the crew share out `count` requests and returns the
// totals. Clients are new in each round, so an HTTP client's first request of a round also pays
// for opening its connection.
Round RunRound(int count, Crew& crew, const ClientFactory& makeClient, const std::function<ProcessUsage()>& usage) {
    // Each client draws a ticket before a request and stops at the first one not below `count`.
    // With a count of 3, tickets 0, 1 and 2 lead to requests and later ones end their threads, so
    // exactly 3 are made and a faster client simply makes more of them.
    std::atomic<int> next{0};
    std::mutex mutex;
    Round round;
    round.Count = count;
    round.LatenciesMs.reserve(static_cast<std::size_t>(count));
    std::string firstError;
    std::vector<RequestFn> callers;
    // The clients are created on the calling thread before the clock starts, which keeps their
    // set-up out of the measured time.
    for (int c = 0; c < crew.Size(); ++c) callers.push_back(makeClient());
    // The usage is read before the clock starts and again after it has stopped, so reading /proc
    // does not count as wall time.
    const ProcessUsage before = usage();
    const auto start = Clock::now();
    crew.RunOnAll([&](int c) {
        // Results are collected per thread and merged once at the end. A shared list would make
        // the clients wait for each other between requests.
        std::vector<double> latencies;
        int errors = 0;
        std::string error;
        while (next.fetch_add(1) < count) {
            const auto begin = Clock::now();
            // A failed request is still timed and counted; its text is kept only if it is the
            // thread's first.
            std::string failure = callers[static_cast<std::size_t>(c)]();
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            if (!failure.empty()) {
                ++errors;
                if (error.empty()) error = std::move(failure);
            }
        }
        std::lock_guard lock(mutex);
        round.LatenciesMs.insert(round.LatenciesMs.end(), latencies.begin(), latencies.end());
        round.Errors += errors;
        if (firstError.empty()) firstError = error;
    });
    round.WallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessUsage after = usage();
    round.CpuSeconds = after.CpuSeconds - before.CpuSeconds;
    round.MinorFaults = after.MinorFaults - before.MinorFaults;
    if (!firstError.empty()) Progress("  first error: " + firstError);
    return round;
}

// Every round of one side, summed up.
struct Side {
    // Kept one by one, because the figures are medians over rounds. The side for the no-op
    // requests leaves the two memory figures at zero.
    std::vector<Round> Rounds;
    long RssWarmKb = 0;
    long RssEndKb = 0;

    void Add(Round round) { Rounds.push_back(std::move(round)); }
    int Errors() const {
        int errors = 0;
        for (const Round& r : Rounds) errors += r.Errors;
        return errors;
    }
    // Wall time per request at full load (the inverse of the rate), the median of the rounds.
    double MsPerRequest() const { return MedianOf([](const Round& r) { return 1000.0 * r.WallSeconds / r.Count; }); }
    // 4 s of CPU for 500 requests are 8 ms each. That can exceed the wall time per request when
    // several cores work at once.
    double CpuMsPerRequest() const { return MedianOf([](const Round& r) { return 1000.0 * r.CpuSeconds / r.Count; }); }
    // Pools the latencies of all rounds and takes the nearest rank. For 7 values and 50 % the rank
    // is ceil(3.5) = 4, so the result is the fourth smallest, at index 3. Raising the rank to at
    // least 1 keeps the index from wrapping below zero.
    double LatencyPercentileMs(double percent) const {
        std::vector<double> all;
        for (const Round& r : Rounds) all.insert(all.end(), r.LatenciesMs.begin(), r.LatenciesMs.end());
        if (all.empty()) return 0;
        std::sort(all.begin(), all.end());
        const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(all.size())));
        return all[std::max<std::size_t>(rank, 1) - 1];
    }

private:
    // With the median, a few rounds disturbed by other load do not shift the figure as they would
    // shift a mean.
    double MedianOf(const std::function<double(const Round&)>& figure) const {
        std::vector<double> values;
        for (const Round& r : Rounds) values.push_back(figure(r));
        return Median(std::move(values));
    }
};

std::string Ratio(double value, double peer) {
    // Error counts are often zero on both sides, which counts as equal: 0 against 0 gives "1.000",
    // while 3 against 0 gives "inf".
    if (peer == 0) return value == 0 ? "1.000" : "inf";
    return fmt::format("{:.3f}", value / peer);
}

// Prints one line per figure: the values 2 and 4 appear as "pellora=2.000 peer=4.000 ratio=0.500".
// The ratio is taken from the unrounded values, so it may differ slightly from what the printed
// ones suggest.
void Figure(const std::string& name, double value, double peer, int decimals = 3) {
    std::cout << fmt::format("{}: pellora={:.{}f} peer={:.{}f} ratio={}", name, value, decimals, peer, decimals,
                             Ratio(value, peer))
              << std::endl;
}

// ---------------------------------------------------------------- the check

int CountOf(const std::string& text, const std::string& part) {
    // Counts occurrences that do not overlap. The part must not be empty, because the search would
    // then never move on.
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The message that one request delivered: its HTML part must hold every row,
// at least `minimumRows` table rows (sqlite3 -html writes its tags in capitals).
std::size_t CheckDelivered(const pellora::test::SmtpServer& server, std::size_t index, const std::string& who,
                           int minimumRows = kQueryRows) {
    // `index` is the position in order of arrival, so the callers send one check request at a
    // time. The message may become visible only after the request was answered, hence up to 500
    // polls, about 5 s.
    std::vector<pellora::test::ReceivedMessage> messages;
    for (int i = 0; i < 500 && messages.size() <= index; ++i) {
        messages = server.Messages();
        if (messages.size() <= index) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (messages.size() <= index) throw std::runtime_error(who + ": no message reached the SMTP server");
    const pellora::test::MimeNode* html = messages[index].Message.Find("text/html");
    if (!html) throw std::runtime_error(who + ": the message has no HTML part");
    std::string lower = html->Body;
    // Going through unsigned char matters: tolower is undefined for the negative values that bytes
    // above 127 can have as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The tag is searched without its closing bracket, so rows with attributes count too.
    const int rows = CountOf(lower, "<tr");
    if (rows < minimumRows)
        throw std::runtime_error(who + ": the HTML body holds " + std::to_string(rows) + " table rows");
    Progress(fmt::format("check: {} delivered {} bytes of HTML with {} table rows", who, html->Body.size(), rows));
    return html->Body.size();
}

// ---------------------------------------------------------------- one request at a time

struct FileActions {
    // The destructor also runs when RunProgram throws, so the actions are released on every way
    // out.
    FileActions() { ::posix_spawn_file_actions_init(&Actions); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&Actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t Actions{};
};

// Runs a program (looked up in PATH) to its end, its standard output into
// `out`; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& args, const fs::path& out) {
    // Only standard input and output are redirected. Standard error is inherited, so a program's
    // own complaints appear among the progress lines.
    FileActions files;
    ::posix_spawn_file_actions_addopen(&files.Actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&files.Actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to the strings in `args`, which stay alive for the whole call; the list
    // has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &files.Actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    // A signal arriving in this process can interrupt the wait. Only then is it repeated; other
    // failures are thrown.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed for " + args[0]);
    // A program ended by a signal counts as failed, too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The everyday request as separate processes, the way a caller without
// Pellora would do it, against a caller of the daemon: each side's request
// is one function returning its failure (empty on success).
class EverydayRequests {
public:
    // The headers go into a file that curl reads, so the key does not appear on its command line.
    // It is written once here, which keeps that work out of the timed requests.
    EverydayRequests(const BenchInstallation& install, int daemonPort, const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / "headers") << "Content-Type: application/json\nAuthorization: Bearer " << kInstanceKey
                                            << "\n";
        daemonUrl_ = "http://127.0.0.1:" + std::to_string(daemonPort) + "/message/sendmailmssql";
        database_ = (install.Home() / "data.db").string();
    }

    // curl posting the request to the daemon and waiting for its answer.
    std::string Daemon(const char* instance) {
        // One file per instance, written by the first call only. The warm-up in RunSequential
        // makes that call for the load instance, so the measured requests find the file in place.
        const fs::path body = folder_ / (std::string(instance) + ".json");
        if (!fs::exists(body)) std::ofstream(body) << RequestBody(instance, kEverydayRows);
        // Overwritten by each request, which works because requests are made strictly one after
        // another.
        const fs::path answer = folder_ / "answer";
        // Without its fail option curl exits with 0 even for an HTTP error status. A good exit
        // therefore only means that some answer came, and the JSON below decides.
        if (!RunProgram({"curl", "-sS", "--max-time", "120", "-H", "@" + (folder_ / "headers").string(),
                         "--data-binary", "@" + body.string(), daemonUrl_},
                        answer))
            return "curl failed: " + pellora::test::ReadFile(answer);
        const std::string text = pellora::test::ReadFile(answer);
        const json parsed = json::parse(text, nullptr, false);
        return !parsed.is_discarded() && MailSentRows(parsed) ? std::string() : "answer: " + text.substr(0, 300);
    }

    // sqlite3 rendering the same query as HTML, then curl mailing that body.
    std::string Peer(int smtpPort) {
        // The rows pass from one process to the other through this file, so curl can start only
        // after sqlite3 has ended. The -header option adds a heading row to the query's own.
        const fs::path html = folder_ / "rows.html";
        if (!RunProgram({"sqlite3", "-header", "-html", database_, OrdersQuery(kEverydayRows)}, html))
            return "sqlite3 failed";
        // The path in the SMTP address is the name curl introduces itself with. The "=<" form
        // makes the file's content a part of the message itself rather than an attachment.
        if (!RunProgram({"curl", "-sS", "--max-time", "120", "smtp://127.0.0.1:" + std::to_string(smtpPort) + "/bench",
                         "--mail-from", "reports@example.com", "--mail-rcpt", "clerk@example.com", "-H",
                         "From: reports@example.com", "-H", "To: clerk@example.com", "-H", "Subject: The first orders",
                         "-F", "=<" + html.string() + ";type=text/html;encoder=quoted-printable"},
                        folder_ / "smtp.out"))
            return "curl smtp failed";
        return {};
    }

private:
    fs::path folder_;
    std::string daemonUrl_;
    std::string database_;
};

// Wall time per request of `count` requests made one after another.
double SequentialMs(int count, const std::function<std::string()>& request, int& errors) {
    // Divides the whole time, failed requests included, by the count, which must be positive.
    // `errors` is added to and never reset, so across all calls with the same counter only the
    // first failure is shown.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (std::string failure = request(); !failure.empty()) {
            if (errors++ == 0) Progress("  first error: " + failure);
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

// One request with a 10-row result at a time: curl through the daemon against
// sqlite3 plus curl's SMTP upload, after a check that both deliver the rows.
int RunSequential(const Options& options, const BenchInstallation& install, const ServeProcess& daemon,
                  int loadSmtpPort, const pellora::test::SmtpServer& checkSmtp) {
    // Each side's check message is examined before the next is sent, so index 0 is the daemon's
    // and index 1 is the peer's.
    EverydayRequests requests(install, daemon.Port(), install.Scratch() / "everyday");
    if (const std::string failure = requests.Daemon(kCheckInstance); !failure.empty())
        throw std::runtime_error("daemon check request: " + failure);
    // One more than the result's rows for the heading: 10 rows need at least 11 table rows.
    CheckDelivered(checkSmtp, 0, "daemon", kEverydayRows + 1);
    if (const std::string failure = requests.Peer(checkSmtp.Port()); !failure.empty())
        throw std::runtime_error("peer check request: " + failure);
    CheckDelivered(checkSmtp, 1, "sqlite3 + curl", kEverydayRows + 1);

    const std::function<std::string()> daemonRequest = [&] { return requests.Daemon(kLoadInstance); };
    const std::function<std::string()> peerRequest = [&] { return requests.Peer(loadSmtpPort); };
    int daemonErrors = 0, peerErrors = 0;
    // At most 5 requests a side and at least 1, as the option accepts only positive numbers. Their
    // times are dropped, but their failures go into the same counters as the measured ones.
    const int warmup = std::min(options.Sequential, 5);
    SequentialMs(warmup, daemonRequest, daemonErrors);
    SequentialMs(warmup, peerRequest, peerErrors);
    std::vector<double> daemonMs, peerMs;
    for (int r = 0; r < options.Rounds; ++r) {
        // Even rounds start with the daemon and odd ones with the peer, so neither side always
        // benefits from running second.
        if (r % 2 == 0) daemonMs.push_back(SequentialMs(options.Sequential, daemonRequest, daemonErrors));
        peerMs.push_back(SequentialMs(options.Sequential, peerRequest, peerErrors));
        if (r % 2 == 1) daemonMs.push_back(SequentialMs(options.Sequential, daemonRequest, daemonErrors));
        Progress(fmt::format("round {}/{}: {} requests a side, daemon {:.2f} ms, sqlite3 + curl {:.2f} ms a request",
                             r + 1, options.Rounds, options.Sequential, daemonMs.back(), peerMs.back()));
    }
    Figure(fmt::format("request_{}_rows_ms", kEverydayRows), Median(daemonMs), Median(peerMs));
    Figure(fmt::format("request_{}_rows_errors", kEverydayRows), daemonErrors, peerErrors, 0);
    return daemonErrors + peerErrors == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- mail alone

// A request that is only a message, no query: what the daemon adds to
// sending it is the HTTP request, building the message, and its SMTP
// connection kept from one request to the next.
std::string MailOnlyBody(const char* instance) {
    return json{{"Recipients", "clerk@example.com"},
                {"Subject", "The month's figures"},
                {"Message", "The figures of the month are ready.\r\nThey are in the usual folder.\r\n"},
                {"SqlServer", instance},
                {"CallingUser", "clerk"},
                {"CallingDb", "main"},
                {"SPID", 51}}
        .dump();
}

// One curl process uploading `message` `count` times, each a transfer of its
// own ("--next"), so that it keeps one SMTP connection for them all.
std::string SendWithBatchedCurl(const fs::path& message, int port, int count, const fs::path& out) {
    std::vector<std::string> args = {"curl"};
    for (int i = 0; i < count; ++i) {
        if (i > 0) args.push_back("--next");
        args.insert(args.end(), {"-sS", "--fail", "--max-time", "120", "--url",
                                 "smtp://127.0.0.1:" + std::to_string(port) + "/bench", "--mail-from",
                                 "reports@example.com", "--mail-rcpt", "clerk@example.com", "--upload-file",
                                 message.string()});
    }
    return RunProgram(args, out) ? std::string() : "curl failed: " + pellora::test::ReadFile(out);
}

// The daemon mailing `count` messages, one request after another on one
// HTTP connection, against one curl process sending the very same message
// as often over one SMTP connection.
int RunMail(const Options& options, const ServeProcess& daemon, int loadSmtpPort,
            const pellora::test::SmtpServer& checkSmtp, const fs::path& folder) {
    fs::create_directories(folder);
    const std::string checkBody = MailOnlyBody(kCheckInstance);
    HttpClient check(daemon.Port(), "/message/sendmailmssql", kInstanceKey, &checkBody);
    if (const std::string failure = check.Perform(MailSentRows); !failure.empty())
        throw std::runtime_error("daemon check request: " + failure);
    std::vector<pellora::test::ReceivedMessage> received;
    for (int i = 0; i < 500 && received.empty(); ++i) {
        received = checkSmtp.Messages();
        if (received.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (received.empty()) throw std::runtime_error("the daemon's check message did not arrive");
    const fs::path message = folder / "message.eml";
    std::ofstream(message, std::ios::binary) << received[0].Raw;
    Progress(fmt::format("check: the daemon delivered a message of {} bytes; curl sends the same", received[0].Raw.size()));

    const std::string loadBody = MailOnlyBody(kLoadInstance);
    HttpClient load(daemon.Port(), "/message/sendmailmssql", kInstanceKey, &loadBody);
    int daemonErrors = 0, peerErrors = 0;
    const auto daemonRound = [&](int count) {
        return SequentialMs(count, [&] { return load.Perform(MailSentRows); }, daemonErrors);
    };
    const auto peerRound = [&](int count) {
        const auto start = Clock::now();
        if (const std::string failure = SendWithBatchedCurl(message, loadSmtpPort, count, folder / "curl.out");
            !failure.empty() && peerErrors++ == 0)
            Progress("  first error: " + failure);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
    };
    const int warmup = std::min(options.Mail, 10);
    daemonRound(warmup);
    peerRound(warmup);
    std::vector<double> daemonMs, peerMs;
    for (int r = 0; r < options.Rounds; ++r) {
        if (r % 2 == 0) daemonMs.push_back(daemonRound(options.Mail));
        peerMs.push_back(peerRound(options.Mail));
        if (r % 2 == 1) daemonMs.push_back(daemonRound(options.Mail));
        Progress(fmt::format("round {}/{}: {} messages a side, daemon {:.3f} ms, batched curl {:.3f} ms a message",
                             r + 1, options.Rounds, options.Mail, daemonMs.back(), peerMs.back()));
    }
    Figure("daemon_mail_ms_per_message_vs_batched_curl", Median(daemonMs), Median(peerMs));
    Figure("daemon_mail_errors", daemonErrors, peerErrors, 0);
    return daemonErrors + peerErrors == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- the run

int Run(const Options& options) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pellora::test::SmtpServerOptions discard;
    discard.Discard = true;
    pellora::test::SmtpServer loadSmtp(discard);
    pellora::test::SmtpServer checkSmtp;
    BenchInstallation install(loadSmtp.Port(), checkSmtp.Port(), options.Workers);
    ServeProcess daemon(options.Program, install.Home(), install.Scratch() / "serve.log");
    const pid_t self = ::getpid();
    if (options.Mail > 0) {
        Progress(fmt::format("daemon pid {} on port {}; {} messages a side in {} rounds", daemon.Pid(), daemon.Port(),
                             options.Mail, options.Rounds));
        const int status = RunMail(options, daemon, loadSmtp.Port(), checkSmtp, install.Scratch() / "mail");
        curl_global_cleanup();
        return daemon.Stop() == 0 ? status : 1;
    }
    if (options.Sequential > 0) {
        Progress(fmt::format("daemon pid {} on port {}; {} requests a side one at a time in {} rounds", daemon.Pid(),
                             daemon.Port(), options.Sequential, options.Rounds));
        const int status = RunSequential(options, install, daemon, loadSmtp.Port(), checkSmtp);
        curl_global_cleanup();
        return daemon.Stop() == 0 ? status : 1;
    }
    Progress(fmt::format("daemon pid {} on port {}; {} requests a side in {} rounds, {} clients, {} workers",
                         daemon.Pid(), daemon.Port(), options.Requests, options.Rounds, options.Clients,
                         options.Workers));

    const std::string loadBody = RequestBody(kLoadInstance);
    const std::string checkBody = RequestBody(kCheckInstance);
    // The very arguments the daemon reads from the body.
    const pellora::SendMailArguments loadArguments =
        pellora::ReadSendMailArguments(pellora::ParseRequestObject(loadBody));
    const pellora::SendMailArguments checkArguments =
        pellora::ReadSendMailArguments(pellora::ParseRequestObject(checkBody));
    const pellora::InstallFolder home(install.Home());

    const ClientFactory daemonClient = [&] {
        auto client = std::make_shared<HttpClient>(daemon.Port(), "/message/sendmailmssql", kInstanceKey, &loadBody);
        return RequestFn([client] { return client->Perform(&MailSentRows); });
    };
    const ClientFactory noopClient = [&] {
        auto client = std::make_shared<HttpClient>(daemon.Port(), "/mail/version", kAdminKey, nullptr);
        return RequestFn([client] { return client->Perform([](const json& body) { return body.contains("version"); }); });
    };
    const ClientFactory inProcessClient = [&] {
        return RequestFn([&]() -> std::string {
            try {
                pellora::Message message(home);
                const pellora::ResultList rows = message.SendMailMSSQL(loadArguments);
                return rows == pellora::ResultList{"Mail sent"} ? std::string() : "rows: " + json(rows).dump();
            } catch (const std::exception& e) {
                return e.what();
            }
        });
    };
    const auto daemonUsage = [&] { return UsageOf(daemon.Pid()); };

    // Both paths deliver the same message before anything is measured.
    HttpClient checkClient(daemon.Port(), "/message/sendmailmssql", kInstanceKey, &checkBody);
    if (const std::string failure = checkClient.Perform(&MailSentRows); !failure.empty())
        throw std::runtime_error("daemon check request: " + failure);
    const std::size_t daemonBytes = CheckDelivered(checkSmtp, 0, "daemon");
    pellora::Message checkMessage(home);
    if (checkMessage.SendMailMSSQL(checkArguments) != pellora::ResultList{"Mail sent"})
        throw std::runtime_error("in-process check request did not answer \"Mail sent\"");
    const std::size_t inProcessBytes = CheckDelivered(checkSmtp, 1, "in-process");
    if (daemonBytes != inProcessBytes) Progress("check: the two messages differ in size");

    Crew crew(options.Clients);
    Side served, noop, inProcess;
    // The daemon's warm-up ends as its rounds do, with the real request after
    // the no-op one, so that every pool thread has run the pipeline.
    Progress(fmt::format("warm-up: {} requests a side", options.Warmup));
    int warmupErrors = RunRound(options.Warmup / 2, crew, daemonClient, daemonUsage).Errors;
    warmupErrors += RunRound(options.Warmup, crew, noopClient, daemonUsage).Errors;
    warmupErrors += RunRound(options.Warmup - options.Warmup / 2, crew, daemonClient, daemonUsage).Errors;
    served.RssWarmKb = StatusKb(daemon.Pid(), "VmRSS");
    warmupErrors += RunRound(options.Warmup, crew, inProcessClient, &OwnUsage).Errors;
    inProcess.RssWarmKb = StatusKb(self, "VmRSS");
    if (warmupErrors) Progress(fmt::format("warm-up: {} errors", warmupErrors));

    // Each round runs both sides back to back, in turns first, so that a
    // change of machine load between rounds touches both alike; the layer's
    // share is taken per round and the median of the rounds reported.
    std::vector<double> layerShares, cpuShares, noopShares;
    if (options.DaemonOnly) {
        Progress("daemon only: " + std::to_string(options.Requests) + " requests");
        const Round d = RunRound(options.Requests, crew, daemonClient, daemonUsage);
        Progress(fmt::format("daemon {:.1f}/s, {:.2f} ms CPU a request, {} errors", d.Count / d.WallSeconds,
                             1000 * d.CpuSeconds / d.Count, d.Errors));
        return d.Errors == 0 ? 0 : 1;
    }
    for (int r = 0; r < options.Rounds; ++r) {
        const int count = options.Requests / options.Rounds + (r < options.Requests % options.Rounds ? 1 : 0);
        if (r % 2 == 0) served.Add(RunRound(count, crew, daemonClient, daemonUsage));
        inProcess.Add(RunRound(count, crew, inProcessClient, &OwnUsage));
        if (r % 2 == 1) served.Add(RunRound(count, crew, daemonClient, daemonUsage));
        noop.Add(RunRound(count, crew, noopClient, daemonUsage));
        const Round& d = served.Rounds.back();
        const Round& n = noop.Rounds.back();
        const Round& p = inProcess.Rounds.back();
        layerShares.push_back(100.0 * (1.0 - (p.WallSeconds / p.Count) / (d.WallSeconds / d.Count)));
        cpuShares.push_back(100.0 * (1.0 - (p.CpuSeconds / p.Count) / (d.CpuSeconds / d.Count)));
        noopShares.push_back(100.0 * (n.WallSeconds / n.Count) / (d.WallSeconds / d.Count));
        Progress(fmt::format("round {}/{}: daemon {:.1f}/s, {:.2f} ms CPU, {:.0f} faults, {} errors, rss {} KB, "
                             "{} threads; no-op {:.1f}/s, {:.3f} ms CPU, {} errors; in-process {:.1f}/s, {:.2f} ms "
                             "CPU, {:.0f} faults, {} errors, rss {} KB (per request); layer {:.1f} %",
                             r + 1, options.Rounds, d.Count / d.WallSeconds, 1000 * d.CpuSeconds / d.Count,
                             d.MinorFaults / d.Count, d.Errors, StatusKb(daemon.Pid(), "VmRSS"),
                             StatusKb(daemon.Pid(), "Threads"), n.Count / n.WallSeconds, 1000 * n.CpuSeconds / n.Count,
                             n.Errors, p.Count / p.WallSeconds, 1000 * p.CpuSeconds / p.Count, p.MinorFaults / p.Count,
                             p.Errors, StatusKb(self, "VmRSS"), layerShares.back()));
    }
    served.RssEndKb = StatusKb(daemon.Pid(), "VmRSS");
    inProcess.RssEndKb = StatusKb(self, "VmRSS");
    const std::string log = daemon.Log();
    const int exitStatus = daemon.Stop();
    const int logged200 = CountOf(log, " status=200 ");
    Progress(fmt::format("daemon: exit status {}, {} log lines with status=200", exitStatus, logged200));

    const double servedMs = served.MsPerRequest();
    const double inProcessMs = inProcess.MsPerRequest();
    Figure("daemon_requests_per_s", 1000.0 / servedMs, 1000.0 / inProcessMs, 1);
    Figure("daemon_ms_per_request", servedMs, inProcessMs);
    Figure("daemon_latency_p50_ms", served.LatencyPercentileMs(50), inProcess.LatencyPercentileMs(50));
    Figure("daemon_latency_p99_ms", served.LatencyPercentileMs(99), inProcess.LatencyPercentileMs(99));
    Figure("daemon_cpu_ms_per_request", served.CpuMsPerRequest(), inProcess.CpuMsPerRequest());
    Figure("daemon_errors", served.Errors() + noop.Errors() + warmupErrors, inProcess.Errors(), 0);
    Figure("daemon_rss_warm_kb", static_cast<double>(served.RssWarmKb), static_cast<double>(inProcess.RssWarmKb), 0);
    Figure("daemon_rss_end_kb", static_cast<double>(served.RssEndKb), static_cast<double>(inProcess.RssEndKb), 0);
    Figure("daemon_rss_growth_kb", static_cast<double>(served.RssEndKb - served.RssWarmKb),
           static_cast<double>(inProcess.RssEndKb - inProcess.RssWarmKb), 0);
    Figure("daemon_noop_ms_per_request", noop.MsPerRequest(), servedMs);
    Figure("daemon_noop_share_pct", Median(noopShares), kLayerGoalPct, 2);
    Figure("daemon_layer_cpu_share_pct", Median(cpuShares), kLayerGoalPct, 2);
    Figure("daemon_layer_share_pct", Median(layerShares), kLayerGoalPct, 2);
    curl_global_cleanup();
    return served.Errors() + noop.Errors() + inProcess.Errors() + warmupErrors == 0 && exitStatus == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("The daemon under load against the same requests run in-process");
    app.add_option("--requests", options.Requests, "measured requests a side (default 10000)")->check(CLI::PositiveNumber);
    app.add_option("--clients", options.Clients, "concurrent clients (default 16)")->check(CLI::Range(1, 256));
    app.add_option("--rounds", options.Rounds, "rounds the requests are split into (default 20)")->check(CLI::Range(1, 100));
    app.add_option("--warmup", options.Warmup, "requests a side before memory is first read (default 1000)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--workers", options.Workers, "the daemon's ApiWorkers (default 16, one per client)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--pellora", options.Program, "the pellora program to serve (default: the one of this build)")
        ->check(CLI::ExistingFile);
    app.add_option("--sequential", options.Sequential,
                   "only the one-at-a-time comparison: N requests a side per round, each through curl processes")
        ->check(CLI::PositiveNumber);
    app.add_option("--mail", options.Mail,
                   "only the mail comparison: N messages a side per round, through the daemon and batched curl")
        ->check(CLI::PositiveNumber);
    app.add_flag("--daemon-only", options.DaemonOnly,
                 "after the warm-up, only the daemon's requests, no figures: for attaching a profiler");
    CLI11_PARSE(app, argc, argv);
    if (options.Requests < options.Rounds) options.Rounds = options.Requests;
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "daemon_bench: " << e.what() << std::endl;
        return 2;
    }
}
