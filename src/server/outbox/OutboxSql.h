// The outbox's statements for the databases reached through ODBC: MariaDB and
// MySQL 8 (FOR UPDATE SKIP LOCKED) and SQL Server (UPDLOCK, READPAST,
// ROWLOCK). Texts travel as hexadecimal literals, so no value can end its
// literal whatever it holds and whatever the server's quoting rules.
#pragma once

#include "server/query/SqlClient.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// Whether the outbox speaks `dialect` through ODBC.
bool OdbcOutboxDialect(SqlDialect dialect);

// `text` as a literal of the dialect's character type.
std::string OutboxTextLiteral(SqlDialect dialect, std::string_view text);

// The statement that finds the oldest row no lease holds. On SQL Server it
// claims the row as well and returns it; on MariaDB it locks it, in a
// transaction that OutboxTakeStatement completes.
// Columns: id, arguments, calling_user, calling_db, spid, attempts, created (digits, UTC).
std::string OutboxClaimStatement(SqlDialect dialect, const std::string& owner, std::chrono::seconds lease);
// MariaDB: takes the row that the claim statement locked.
std::string OutboxTakeStatement(std::int64_t id, const std::string& owner, std::chrono::seconds lease);
std::string OutboxRenewStatement(SqlDialect dialect, std::int64_t id, const std::string& owner,
                                 std::chrono::seconds lease);

struct OutboxAnswerText {
    std::optional<std::string> Rows;  // the result rows as a JSON array
    std::int32_t Number = 0;          // else the error
    std::string Source;
    std::string Description;
};
// Written only while the row is still `owner`'s and unanswered.
std::string OutboxAnswerStatement(SqlDialect dialect, std::int64_t id, const std::string& owner,
                                  const OutboxAnswerText& answer);
std::string OutboxRemoveStaleStatement(SqlDialect dialect);
// MariaDB: the named lock a daemon holds on a request from its claim to its
// answer, which sp_sendPLR waits on; the same name as the procedure makes.
std::string OutboxTakeLockStatement(std::int64_t id);
std::string OutboxReleaseLockStatement(std::int64_t id);
// One row, one column: the connected database's name.
std::string OutboxDatabaseNameStatement(SqlDialect dialect);

}  // namespace pellora
