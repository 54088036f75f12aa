// The daemon's log on standard error: one line per request (time, request
// GUID, endpoint, SQL Server, calling user, status, outcome, duration) and a
// few lines about starting and stopping. Values are quoted and escaped so a
// caller cannot forge lines; secrets, connection strings and result data never
// reach it, which is why an outcome names a failure only by number and source.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

namespace pellora {

struct RequestLogEntry {
    std::string Guid;
    std::string Endpoint;  // method and path
    std::string SqlServer;
    std::string CallingUser;
    int Status = 0;
    std::string Outcome;
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

class RequestLog {
public:
    // `stamped` false leaves the time stamp to whoever reads the stream
    // (the journal, when JOURNAL_STREAM says stderr goes there).
    explicit RequestLog(std::ostream& out, bool stamped = true) : out_(out), stamped_(stamped) {}

    void Write(const RequestLogEntry& entry);
    void Note(const std::string& message);

private:
    void WriteLine(const std::string& line);

    std::ostream& out_;
    bool stamped_;
    std::mutex mutex_;
};

// True when standard error is the stream that JOURNAL_STREAM names
// ("device:inode"): systemd's journal, which stamps each line itself.
bool StderrIsJournal();

// A value as the log shows it: a JSON string, cut to a sensible length.
std::string LogValue(const std::string& value);

}  // namespace pellora
