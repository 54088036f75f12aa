// The outbox on PostgreSQL through libpq: claims with FOR UPDATE SKIP
// LOCKED, and waits on LISTEN pellora_outbox, which sp_sendPLR's NOTIFY ends.
#pragma once

#include "server/outbox/OutboxConnection.h"
#include "server/query/ConnectionString.h"

// Declared here so that users of this header do not need libpq's own.
struct pg_conn;

namespace pellora {

// Holds one database session and no lock of its own, so calls from different threads must not
// overlap. Claim and Answer belong on the same object, because the advisory lock lives in its
// session.
class PgOutboxConnection : public OutboxConnection {
public:
    PgOutboxConnection(const ConnectionTarget& target, const std::string& section);
    ~PgOutboxConnection() override;
    PgOutboxConnection(const PgOutboxConnection&) = delete;
    PgOutboxConnection& operator=(const PgOutboxConnection&) = delete;

    std::optional<OutboxRequest> Claim(const std::string& owner, std::chrono::seconds lease) override;
    bool Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease) override;
    bool Answer(std::int64_t id, const std::string& owner, const ResultList& rows) override;
    bool Answer(std::int64_t id, const std::string& owner, const OutboxError& error) override;
    void RemoveStale() override;
    void Wait(std::chrono::milliseconds limit, int stopFd) override;

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    // A null `error` stores `rows`; otherwise `rows` is ignored and the error is stored. Returns
    // whether the row was still the owner's.
    bool WriteAnswer(std::int64_t id, const std::string& owner, const std::string& rows, const OutboxError* error);

    std::unique_ptr<pg_conn, Finish> connection_;
};

}  // namespace pellora
