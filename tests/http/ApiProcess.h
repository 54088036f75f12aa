// Programs the end-to-end tests run for real: the `pellora serve` daemon as a
// child process with its log in a file, and psql against the test cluster.
#pragma once

#include "support/TempFolder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

struct ProgramResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs `arguments` (the program first) to its end, with the test's environment
// plus `environment` ("NAME=value"); standard input is empty.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

// `pellora --home <home> serve`, until stopped.
class DaemonProcess {
public:
    // `environment` ("NAME=value") is added to the test's. With
    // `logToJournal`, JOURNAL_STREAM names the log file, as systemd names
    // the journal's stream. `launcher` comes before the program (e.g.
    // setpriv, to run it as another user).
    explicit DaemonProcess(const std::filesystem::path& home, std::vector<std::string> environment = {},
                           bool logToJournal = false, std::vector<std::string> launcher = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The TCP port, read from the first log line.
    int Port() const { return port_; }
    std::string Log() const;
    // The log once it holds `text`, or as it is when `limit` runs out. A
    // request's line is written after its answer has gone to the caller.
    std::string WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // The same once `text` is there `times` times.
    std::string WaitForLog(const std::string& text, std::size_t times,
                           std::chrono::seconds limit = std::chrono::seconds(60)) const;
    void Signal(int signal) const;
    pid_t Pid() const { return pid_; }
    // The exit status once the daemon has ended (-signal when killed).
    int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    TempFolder logFolder_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace pellora::test
