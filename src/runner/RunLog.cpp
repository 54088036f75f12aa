/*
 * Builds the entries of the run log and writes each to syslog and to a file that rotates by size.
 * Write flattens the text to one line, sends it to syslog and hands a tab-separated line to
 * AppendLine. Several processes may append at once, so the file is written only under an exclusive
 * flock, and OpenLocked checks after locking that the path still leads to the file it opened.
 * Rotation renames the file under that same lock and opens a new one.
 */
#include "runner/RunLog.h"

#include "common/FileDescriptor.h"
#include "common/FileModes.h"
#include "common/TextCase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr const char* kCrLf = "\r\n";
// A log file replaced by a rotation in another run between open and lock is
// opened again; a few tries are plenty.
constexpr int kOpenTries = 5;

// Takes the reason from errno, so call it straight after the call that failed.
[[noreturn]] void Fail(const std::string& what, const fs::path& file) {
    throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

int SyslogPriority(RunLogType type) {
    switch (type) {
        case RunLogType::Information: return LOG_INFO;
        case RunLogType::Warning: return LOG_WARNING;
        case RunLogType::Error: return LOG_ERR;
    }
    return LOG_ERR;
}

std::string LocalTimestamp() {
    // Not time(): its coarse clock can still show the last second a few
    // milliseconds into the next.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

std::string EventIdText(std::uint32_t eventId) { return fmt::format("0x{:08X}", eventId); }

// Device and inode number together identify a file. After a rotation the path leads to another
// inode, or to nothing, and the answer is false.
bool SameFile(int fd, const fs::path& file) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The log file opened for appending (never through a link, private) and
// locked; a file another run has just rotated away is left for the new one.
int OpenLocked(const fs::path& file) {
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        FileDescriptor fd(OpenForAppend(file));
        if (::flock(fd.Get(), LOCK_EX) != 0) Fail("Cannot lock the run log", file);
        // Release hands the descriptor to the caller, which has to own it from here on; the lock
        // lasts as long as the open file does.
        if (SameFile(fd.Get(), file)) return fd.Release();
    }
    // No system call failed here, so errno is set by hand for the message Fail builds.
    errno = EAGAIN;
    Fail("The run log kept being replaced while opening", file);
}

void AppendTo(int fd, const std::string& line, const fs::path& file) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        Fail("Cannot write the run log", file);
}

}  // namespace

RunLogType OutcomeOf(const std::vector<std::string>& resultLines) {
    // Only the last line decides: {"Error at one address", "Done"} gives Information, and so does
    // an empty list.
    return !resultLines.empty() && ContainsIgnoreCase(resultLines.back(), "error") ? RunLogType::Warning
                                                                                   : RunLogType::Information;
}

RunLogEntry ProcessedEntry(const std::string& batchId) {
    return {RunLogType::Information, kEventQueueProcessed, "Email queue ID " + batchId + " has been processed."};
}

RunLogEntry ProcessedWithErrorsEntry(const std::string& batchId, const std::vector<std::string>& resultLines) {
    std::string text = "Email queue ID " + batchId + " has been processed with errors. " + kCrLf;
    // Each line brings its own break in front, so after the break that ends the heading a blank
    // line separates the two.
    for (const std::string& line : resultLines) text += kCrLf + line;
    return {RunLogType::Warning, kEventQueueProcessedWithErrors, text};
}

RunLogEntry PelrunErrorEntry(const std::string& description, const std::string& batchId) {
    return {RunLogType::Error, kEventPelrunError,
            "Pellora, Pelrun produced an error. " + description + (batchId.empty() ? "" : " BatchID " + batchId + ".")};
}

RunLogEntry OutcomeEntry(const std::string& batchId, const std::vector<std::string>& resultLines) {
    return OutcomeOf(resultLines) == RunLogType::Warning ? ProcessedWithErrorsEntry(batchId, resultLines)
                                                         : ProcessedEntry(batchId);
}

std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 text are negative and would pass for control
        // characters; as unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps the escapes unambiguous: a real line feed becomes \n, while
        // a backslash followed by n in the text becomes \\n. A tab becomes \x09, so it cannot be
        // mistaken for a field separator of the log line.
        if (c == '\\')
            line += "\\\\";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else if (byte < 0x20 || byte == 0x7F)
            line += fmt::format("\\x{:02X}", byte);
        else
            line += c;
    }
    return line;
}

const char* TypeName(RunLogType type) {
    switch (type) {
        case RunLogType::Information: return "Information";
        case RunLogType::Warning: return "Warning";
        case RunLogType::Error: return "Error";
    }
    return "Error";
}

RunLog::RunLog(fs::path file, std::uintmax_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {}

void RunLog::Write(const RunLogEntry& entry) const {
    const std::string text = OneLine(entry.Text);
    ::openlog(kRunLogIdentity, LOG_PID, LOG_USER);
    ::syslog(SyslogPriority(entry.Type), "%s %s", EventIdText(entry.EventId).c_str(), text.c_str());
    ::closelog();
    // Syslog comes first, so an entry whose file cannot be written has still been sent there.
    AppendLine(LocalTimestamp() + "\t" + TypeName(entry.Type) + "\t" + EventIdText(entry.EventId) + "\t" + text +
               "\n");
}

void RunLog::AppendLine(const std::string& line) const {
    MakeFolders(file_.parent_path());
    FileDescriptor fd(OpenLocked(file_));
    struct stat status{};
    if (::fstat(fd.Get(), &status) != 0) Fail("Cannot read the size of the run log", file_);
    // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates.
    // An empty file takes any line, even one over the limit, since rotating it would gain nothing.
    if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) + line.size() > maxBytes_) {
        // Moved aside under the lock; a run waiting for it opens the new file.
        const fs::path previous = fs::path(file_) += ".1";
        // The rename replaces an earlier ".1" file, so a single previous log is kept.
        if (::rename(file_.c_str(), previous.c_str()) != 0) Fail("Cannot rotate the run log", file_);
        // The lock on the renamed file is still held here. It does not block this one, because the
        // new file is a different inode.
        FileDescriptor fresh(OpenLocked(file_));
        AppendTo(fresh.Get(), line, file_);
        return;
    }
    AppendTo(fd.Get(), line, file_);
}

}  // namespace pellora
