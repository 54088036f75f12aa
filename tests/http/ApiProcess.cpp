/*
 * Runs programs as child processes through one fork-and-exec helper, with standard input from
 * /dev/null and both outputs in files. RunProgram waits for the end and reads the files back.
 * DaemonProcess starts the server, polls its log for the line with the port, and then keeps the
 * process id for signals and waits. That id is the shared state: it turns to -1 once the child has
 * been reaped, and the code that signals or waits checks it first, so a reused id is not hit.
 */
#include "http/ApiProcess.h"

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& environment = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit instead of exit, so that the child neither runs the parent's exit handlers nor
        // flushes its copied stdio buffers. A program that cannot be started shows up as exit
        // status 127.
        if (in < 0 || outFd < 0 || errFd < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // putenv keeps the pointer itself. The strings are the child's own copy and live until
        // execv, and the parent's environment stays as it was.
        for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Exit code 3 gives 3, an end by SIGKILL (9) gives -9.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    TempFolder folder;
    const pid_t pid = Spawn(arguments, folder.Path() / "out", folder.Path() / "err", environment);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ProgramResult{ExitStatus(status), ReadFile(folder.Path() / "out"), ReadFile(folder.Path() / "err")};
}

DaemonProcess::DaemonProcess(const fs::path& home, std::vector<std::string> environment, bool logToJournal,
                             std::vector<std::string> launcher)
    : logFile_(logFolder_.Path() / "serve.log") {
    if (logToJournal) {
        // Spawn opens the same file again, so its device and inode stay.
        const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) throw std::runtime_error("cannot make the log file");
        ::close(fd);
        environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    }
    launcher.insert(launcher.end(), {PELLORA_EXECUTABLE, "--home", home.string(), "serve"});
    pid_ = Spawn(launcher, logFolder_.Path() / "out", logFile_, environment);
    const std::regex listening(R"(serving .* on https?://127\.0\.0\.1:(\d+))");
    // 3000 rounds with a pause of 10 ms give the daemon about 30 s.
    for (int i = 0; i < 3000; ++i) {
        std::smatch match;
        const std::string log = Log();
        if (std::regex_search(log, match, listening)) {
            port_ = std::stoi(match[1]);
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pellora serve ended at once: " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("pellora serve did not start: " + Log());
}

DaemonProcess::~DaemonProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // An exit with another status than 0 has set pid_ to -1, while a wait that ran out leaves it
    // positive. SIGKILL therefore follows only when the daemon is still there after 30 s.
    if (WaitForExit(std::chrono::seconds(30)) == 0 || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string DaemonProcess::Log() const {
    std::error_code ec;
    return fs::exists(logFile_, ec) ? ReadFile(logFile_) : std::string();
}

std::string DaemonProcess::WaitForLog(const std::string& text, std::chrono::seconds limit) const {
    return WaitForLog(text, 1, limit);
}

namespace {

std::size_t Occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    // The search goes on behind each match, so overlaps are not counted: "aa" is found twice in
    // "aaaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace

std::string DaemonProcess::WaitForLog(const std::string& text, std::size_t times, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string log = Log();
    while (Occurrences(log, text) < times && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = Log();
    }
    return log;
}

void DaemonProcess::Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

int DaemonProcess::WaitForExit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ExitStatus(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Time ran out, or the child had been reaped before. -1000 lies outside the exit codes (0 to
    // 255) and the negated signal numbers.
    return -1000;
}

}  // namespace pellora::test
