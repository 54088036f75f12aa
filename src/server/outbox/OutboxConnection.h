// The daemon's one connection to an outbox database: claiming a request
// under a lease (FOR UPDATE SKIP LOCKED, so several daemons share a table),
// writing its answer into the same row, removing what nobody will read, and
// waiting for the wake-up that sp_sendPLR sends with NOTIFY.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/SendMailArguments.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct pg_conn;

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
    // Connects with the login of SQL section `section` to its OutboxDatabase
    // (empty: the login's default) and listens for new requests. Raises
    // PelloraError 50950 when the section cannot serve an outbox.
    OutboxConnection(const InstallFolder& home, const std::string& section);
    ~OutboxConnection();
    OutboxConnection(const OutboxConnection&) = delete;
    OutboxConnection& operator=(const OutboxConnection&) = delete;

    // The oldest request that no daemon holds, now held by `owner` until
    // the lease ends; nullopt when there is none.
    std::optional<OutboxRequest> Claim(const std::string& owner, std::chrono::seconds lease);
    // Extends the lease of a request under way; false when it is no longer `owner`'s.
    bool Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease);
    // False when the row is gone or another daemon took it over meanwhile.
    bool Answer(std::int64_t id, const std::string& owner, const ResultList& rows);
    bool Answer(std::int64_t id, const std::string& owner, const OutboxError& error);
    // Removes the rows older than a day: answers never read, requests never answered.
    void RemoveStale();
    // Waits until a notification arrives, `stopFd` becomes readable or
    // `limit` passes.
    void Wait(std::chrono::milliseconds limit, int stopFd);

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    bool WriteAnswer(std::int64_t id, const std::string& owner, const std::string& rows, const OutboxError* error);

    std::unique_ptr<pg_conn, Finish> connection_;
};

inline constexpr std::int32_t kErrorOutboxSection = 50950;
inline constexpr std::int32_t kErrorOutboxDatabase = 50951;

}  // namespace pellora
