// The daemon's one connection to an outbox database: claiming a request
// under a lease (so several daemons share a table), writing its answer into
// the same row, removing what nobody will read, and waiting for the next
// request. Two implementations: libpq for PostgreSQL, woken by the NOTIFY
// that sp_sendPLR sends; ODBC for MariaDB, MySQL and SQL Server, which poll.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/SendMailArguments.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pellora {

// One claimed row: its arguments as the JSON body of the HTTP interface, and
// the caller the procedure itself recorded.
struct OutboxRequest {
    std::int64_t Id = 0;
    std::string Arguments;
    std::string CallingUser;
    std::string CallingDb;
    std::int32_t Spid = 0;
    std::int32_t Attempts = 0;
    // The left part of its Message-ID: the database and the row, the same
    // for every daemon that runs it.
    std::string MessageIdLeft;
};

struct OutboxError {
    std::int32_t Number = 0;
    std::string Source;
    std::string Description;
};

class OutboxConnection {
public:
    virtual ~OutboxConnection() = default;

    // The oldest request that no daemon holds, now held by `owner` until
    // the lease ends; nullopt when there is none.
    virtual std::optional<OutboxRequest> Claim(const std::string& owner, std::chrono::seconds lease) = 0;
    // Extends the lease of a request under way; false when it is no longer `owner`'s.
    virtual bool Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease) = 0;
    // False when the row is gone or another daemon took it over meanwhile.
    virtual bool Answer(std::int64_t id, const std::string& owner, const ResultList& rows) = 0;
    virtual bool Answer(std::int64_t id, const std::string& owner, const OutboxError& error) = 0;
    // Removes the rows older than a day: answers never read, requests never answered.
    virtual void RemoveStale() = 0;
    // Waits until a new request may be there (a notification where the
    // database sends one), `stopFd` becomes readable or `limit` passes.
    virtual void Wait(std::chrono::milliseconds limit, int stopFd) = 0;
};

// Whether the database kind that `driver` (the section's Driver key) reaches
// can hold an outbox: PostgreSQL, MariaDB, MySQL or SQL Server. A DSN or an
// unknown ODBC driver may; it is known once connected.
bool DriverMayServeOutbox(const std::string& driver);

// Connects with the login of SQL section `section` to its OutboxDatabase
// (empty: the login's default). Raises PelloraError 50950 when the section
// cannot serve an outbox, 50951 when its database cannot be reached.
std::unique_ptr<OutboxConnection> OpenOutboxConnection(const InstallFolder& home, const std::string& section);

// The left part of a request's Message-ID from the database's name, the
// row's creation time (digits, UTC) and its number: a table made again
// numbers its rows from 1 again.
std::string OutboxMessageIdLeft(const std::string& database, const std::string& created, std::int64_t id);

inline constexpr std::int32_t kErrorOutboxSection = 50950;
inline constexpr std::int32_t kErrorOutboxDatabase = 50951;
inline constexpr std::int32_t kErrorOutboxRequest = 50952;

// The most a request's arguments may hold, as the HTTP body's default limit:
// a bigger one is answered with 50952 and not run.
inline constexpr std::size_t kMaxOutboxArgumentsBytes = 4u * 1024u * 1024u;

}  // namespace pellora
