/*
 * Builds the daemon's log lines and writes each one whole. Write formats a request's fields,
 * passing its text values through LogValue except the GUID, while Note takes its message as given.
 * Both end in WriteLine, which adds the time stamp if wanted and holds the mutex while writing.
 */
#include "server/http/RequestLog.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

namespace pellora {
namespace {

constexpr std::size_t kMaxLoggedValue = 200;

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts agree; the remainder 7 is
    // printed as 007.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

}  // namespace

std::string LogValue(const std::string& value) {
    // The cut counts bytes: 200 stay whole, 201 lose the last and gain "...". It can split a UTF-8
    // character, whose remains the replace handler below turns into U+FFFD instead of throwing.
    std::string shown = value.size() > kMaxLoggedValue ? value.substr(0, kMaxLoggedValue) + "..." : value;
    return nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RequestLog::Write(const RequestLogEntry& entry) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entry.Start);
    WriteLine(fmt::format("request={} endpoint={} sql_server={} calling_user={} status={} outcome={} duration_ms={}",
                          entry.Guid, LogValue(entry.Endpoint), LogValue(entry.SqlServer),
                          LogValue(entry.CallingUser), entry.Status, LogValue(entry.Outcome), duration.count()));
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    // The variable is inherited even when standard error has been redirected since, so its
    // presence alone proves nothing; the numbers must match the open stream.
    return device == status.st_dev && inode == status.st_ino;
}

void RequestLog::Note(const std::string& message) { WriteLine(message); }

void RequestLog::WriteLine(const std::string& line) {
    const std::string whole = (stamped_ ? UtcNow() + " " : std::string()) + line + "\n";
    std::lock_guard lock(mutex_);
    out_ << whole << std::flush;
}

}  // namespace pellora
