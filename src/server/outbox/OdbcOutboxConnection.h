// The outbox on MariaDB, MySQL 8 and SQL Server through the ODBC client.
// These send no wake-up: the poller looks at the table every
// OutboxPollMilliseconds.
#pragma once

#include "server/outbox/OutboxConnection.h"
#include "server/outbox/OutboxSql.h"
#include "server/query/ConnectionString.h"
#include "server/query/SqlClient.h"

namespace pellora {

class OdbcOutboxConnection : public OutboxConnection {
public:
    OdbcOutboxConnection(const ConnectionTarget& target, const std::string& section);

    std::optional<OutboxRequest> Claim(const std::string& owner, std::chrono::seconds lease) override;
    bool Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease) override;
    bool Answer(std::int64_t id, const std::string& owner, const ResultList& rows) override;
    bool Answer(std::int64_t id, const std::string& owner, const OutboxError& error) override;
    void RemoveStale() override;
    void Wait(std::chrono::milliseconds limit, int stopFd) override;

private:
    RowSet Query(const std::string& sql, const char* step);
    // The count of rows `sql` changed.
    std::int64_t Change(const std::string& sql, const char* step);
    std::optional<OutboxRequest> ClaimLocked(const std::string& owner, std::chrono::seconds lease);
    bool WriteAnswer(std::int64_t id, const std::string& owner, const OutboxAnswerText& answer);

    std::unique_ptr<SqlConnection> connection_;
    SqlDialect dialect_ = SqlDialect::MariaDB;
    std::string database_;
};

}  // namespace pellora
