// What became of each request: time, SQL Server, calling user, subject,
// recipient count, result, error number, message size and duration, never
// the body or a secret; each text cut to kMaxHistoryText characters. Kept in Logs/history.db of the installation folder
// (mode 0600) for the administration section's HistoryDays (default 30);
// the daemon and the command line write to it at once, so it waits for the
// other writer instead of failing.
#pragma once

#include "common/InstallFolder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pellora {

inline constexpr const char* kHistoryFile = "Logs/history.db";
inline constexpr int kDefaultHistoryDays = 30;
inline constexpr int kMaxHistoryDays = 3650;
// Characters kept of each text of an entry; a longer one is cut at a
// character and ends in the marker.
inline constexpr std::size_t kMaxHistoryText = 1000;
inline constexpr const char* kHistoryCutMarker = "\xE2\x80\xA6";  // …
// A failure to read or write the journal, or a bad HistoryDays.
inline constexpr std::int32_t kErrorHistory = 50950;

// How a request ended.
inline constexpr const char* kResultSent = "sent";
inline constexpr const char* kResultQueued = "queued";
inline constexpr const char* kResultNotSent = "not sent, no results";
inline constexpr const char* kResultOutput = "returned";
inline constexpr const char* kResultFailed = "failed";
inline constexpr const char* kResultDigestSent = "digest sent";  // a digest of the queue

struct HistoryEntry {
    std::int64_t Time = 0;  // seconds since the epoch, UTC
    std::string SqlServer;
    std::string CallingUser;
    std::string Subject;
    int Recipients = 0;
    std::string Result;
    std::int32_t ErrorNumber = 0;  // 0 unless failed
    std::uint64_t MessageBytes = 0;
    std::int64_t DurationMs = 0;
    // Messages handed to mail servers (a merge or one per recipient sends
    // several); -1 for entries written before the journal counted them.
    std::int64_t Messages = -1;
};

// The recipients an entry counts: the non-blank ";" entries of the three lists.
int CountRecipients(std::string_view to, std::string_view copies, std::string_view blindCopies);

// HistoryDays of the administration section: a whole number of days from
// 1 to kMaxHistoryDays; kDefaultHistoryDays when missing. Raises kErrorHistory.
int HistoryDays(const InstallFolder& home);

class RequestHistory {
public:
    // Opens the journal, making it (and Logs) when missing. Raises kErrorHistory.
    RequestHistory(const InstallFolder& home, int keepDays);
    ~RequestHistory();
    RequestHistory(const RequestHistory&) = delete;
    RequestHistory& operator=(const RequestHistory&) = delete;

    // Adds `entry` and removes the entries older than the days kept, in one
    // transaction: both or neither.
    void Append(const HistoryEntry& entry);
    // The days kept from the next Append on (HistoryDays may change while the journal is open).
    void KeepDays(int days);
    // Entries from `since` on (all when empty), oldest first; only failures
    // when `failedOnly`.
    std::vector<HistoryEntry> Read(std::optional<std::int64_t> since, bool failedOnly) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Prepared = std::unique_ptr<sqlite3_stmt, Finalizer>;

    void Close();
    void Execute(const char* sql) const;
    void AddMessagesColumn() const;
    Prepared Prepare(const char* sql) const;
    // Runs a statement made by Prepare to its end, then makes it ready for the next run.
    void Run(const Prepared& statement, const char* procedure, const char* failure) const;
    void Insert(const HistoryEntry& entry) const;
    void Prune(std::int64_t now) const;

    sqlite3* db_ = nullptr;
    int keepDays_;
    // Every request appends: its statements are made once.
    Prepared begin_, insert_, prune_, commit_, rollback_;
};

// Records `entry` in the installation's journal, which stays open for the
// next request (one at a time); a journal that cannot be written costs the
// request nothing and is reported to syslog instead.
void RecordQuietly(const InstallFolder& home, const HistoryEntry& entry);

}  // namespace pellora
