/*
 * Builds the text of each outbox statement for SQL Server and for MariaDB and MySQL; nothing is
 * run here. A request passes through claim, renewals and answer, and the later statements name the
 * owner the claim stored, so they change no row once another daemon holds it. Times come from the
 * database's UTC clock, so the daemons' own clocks do not matter. On MariaDB the claim takes two
 * statements in one transaction.
 */
#include "server/outbox/OutboxSql.h"

#include "common/HexText.h"
#include "common/TextEncoding.h"

namespace pellora {
namespace {

std::string UpperHex(std::string_view bytes) { return HexOf(bytes, HexDigits::Upper); }


bool IsSqlServer(SqlDialect dialect) { return dialect == SqlDialect::SqlServer; }

const char* Table(SqlDialect dialect) { return IsSqlServer(dialect) ? "pellora_outbox.request" : "pellora_outbox"; }

// The database's clock in UTC, `seconds` ahead.
std::string UtcIn(SqlDialect dialect, std::chrono::seconds seconds) {
    const std::string count = std::to_string(seconds.count());
    return IsSqlServer(dialect) ? "DATEADD(second, " + count + ", SYSUTCDATETIME())"
                                : "UTC_TIMESTAMP(6) + INTERVAL " + count + " SECOND";
}

std::string UtcNow(SqlDialect dialect) { return IsSqlServer(dialect) ? "SYSUTCDATETIME()" : "UTC_TIMESTAMP(6)"; }

// As sp_sendPLR names it: a lock's name holds at most 64 characters.
std::string LockName(std::int64_t id) {
    // GET_LOCK names are shared by the whole server, so the database name goes into the hash. The
    // prefix has 15 characters and MD5 gives 32, 47 in all whatever the database is called.
    return "CONCAT('pellora_outbox.', MD5(CONCAT(DATABASE(), '.', " + std::to_string(id) + ")))";
}

}  // namespace

bool OdbcOutboxDialect(SqlDialect dialect) { return dialect == SqlDialect::MariaDB || IsSqlServer(dialect); }

// The text is first made valid UTF-8. "A" becomes CAST(0x4100 AS nvarchar(max)) on SQL Server, as
// UTF-16LE, and CONVERT(X'41' USING utf8mb4) on MariaDB.
std::string OutboxTextLiteral(SqlDialect dialect, std::string_view text) {
    const std::string valid = ToValidUtf8(text);
    if (IsSqlServer(dialect)) {
        if (valid.empty()) return "N''";
        return "CAST(0x" + UpperHex(Utf16LEBytes(Utf8ToUtf16(valid))) + " AS nvarchar(max))";
    }
    return "CONVERT(X'" + UpperHex(valid) + "' USING utf8mb4)";
}

std::string OutboxClaimStatement(SqlDialect dialect, const std::string& owner, std::chrono::seconds lease) {
    // A row waits when it is unanswered and has no lease or one that has run out, which is how a
    // dead daemon's requests are picked up again.
    const std::string waiting = std::string(" WHERE answered IS NULL AND (lease_until IS NULL OR lease_until < ") +
                                UtcNow(dialect) + ")";
    if (IsSqlServer(dialect))
        return std::string("WITH next AS (SELECT TOP (1) * FROM pellora_outbox.request WITH (UPDLOCK, READPAST, "
                           "ROWLOCK)") +
               waiting + " ORDER BY id) UPDATE next SET claimed_by = " + OutboxTextLiteral(dialect, owner) +
               ", lease_until = " + UtcIn(dialect, lease) +
               ", attempts = attempts + 1 OUTPUT inserted.id, inserted.arguments, inserted.calling_user, "
               "inserted.calling_db, inserted.spid, inserted.attempts, "
               "FORMAT(inserted.created, 'yyyyMMddHHmmssffffff');";
    // Only reads and locks, so it returns attempts + 1, the count OutboxTakeStatement is about to
    // store: a row at 0 is reported as 1. The owner and lease are not used in this branch.
    return std::string("SELECT id, arguments, calling_user, calling_db, spid, attempts + 1, "
                       "DATE_FORMAT(created, '%Y%m%d%H%i%s%f') FROM pellora_outbox") +
           waiting + " ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
}

// Checks only the id: the row lock from the claim keeps others away, so both must run in the same
// transaction.
std::string OutboxTakeStatement(std::int64_t id, const std::string& owner, std::chrono::seconds lease) {
    return "UPDATE pellora_outbox SET claimed_by = " + OutboxTextLiteral(SqlDialect::MariaDB, owner) +
           ", lease_until = " + UtcIn(SqlDialect::MariaDB, lease) + ", attempts = attempts + 1 WHERE id = " +
           std::to_string(id);
}

// Changes one row while the claim holds and none after a takeover or an answer; the affected count
// tells which.
std::string OutboxRenewStatement(SqlDialect dialect, std::int64_t id, const std::string& owner,
                                 std::chrono::seconds lease) {
    return std::string("UPDATE ") + Table(dialect) + " SET lease_until = " + UtcIn(dialect, lease) +
           " WHERE id = " + std::to_string(id) + " AND claimed_by = " + OutboxTextLiteral(dialect, owner) +
           " AND answered IS NULL";
}

std::string OutboxAnswerStatement(SqlDialect dialect, std::int64_t id, const std::string& owner,
                                  const OutboxAnswerText& answer) {
    // The missing rows mark a failure, not the error number; an empty result "[]" is still a
    // success. The columns of the other outcome are set to NULL.
    const bool failed = !answer.Rows;
    return std::string("UPDATE ") + Table(dialect) + " SET answered = " + UtcNow(dialect) +
           ", lease_until = NULL, answer_rows = " + (failed ? "NULL" : OutboxTextLiteral(dialect, *answer.Rows)) +
           ", error_number = " + (failed ? std::to_string(answer.Number) : "NULL") +
           ", error_source = " + (failed ? OutboxTextLiteral(dialect, answer.Source) : "NULL") +
           ", error_description = " + (failed ? OutboxTextLiteral(dialect, answer.Description) : "NULL") +
           " WHERE id = " + std::to_string(id) + " AND claimed_by = " + OutboxTextLiteral(dialect, owner) +
           " AND answered IS NULL";
}

// Goes by age alone: rows older than a day are deleted whether answered or not.
std::string OutboxRemoveStaleStatement(SqlDialect dialect) {
    return std::string("DELETE FROM ") + Table(dialect) + " WHERE created < " +
           (IsSqlServer(dialect) ? "DATEADD(day, -1, SYSUTCDATETIME())" : "UTC_TIMESTAMP(6) - INTERVAL 1 DAY");
}

// The 0 is the time-out: GET_LOCK returns at once instead of waiting when another session holds
// the lock.
std::string OutboxTakeLockStatement(std::int64_t id) { return "SELECT GET_LOCK(" + LockName(id) + ", 0)"; }

// MariaDB releases a named lock only for the session that took it, so this must run on the
// claiming connection.
std::string OutboxReleaseLockStatement(std::int64_t id) { return "SELECT RELEASE_LOCK(" + LockName(id) + ")"; }

std::string OutboxDatabaseNameStatement(SqlDialect dialect) {
    return IsSqlServer(dialect) ? "SELECT DB_NAME()" : "SELECT DATABASE()";
}

}  // namespace pellora
