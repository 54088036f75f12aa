/*
 * Serves an outbox table over one ODBC connection: it claims a request under a lease, renews the
 * lease and writes the answer into the row. Statements go through Query or Change, which turn a
 * failure into a PelloraError naming the step. SQL Server claims with a single statement, while
 * the MariaDB dialect needs a transaction and also takes a lock for the request. That lock
 * outlasts the claim's commit and is given back once the answer is written.
 */
#include "server/outbox/OdbcOutboxConnection.h"

#include "common/Error.h"
#include "server/outbox/OutboxSql.h"

#include <nlohmann/json.hpp>

#include <poll.h>

namespace pellora {
namespace {

std::string Source(const char* procedure) { return ServerSource("Outbox", procedure); }

// Being noreturn, it lets Query and Change end in a catch block without returning a value. A
// PelloraError passes on its description, any other exception its what(); the original number is
// replaced.
[[noreturn]] void Refused(const std::exception& e, const char* step) {
    const auto* pellora = dynamic_cast<const PelloraError*>(&e);
    throw PelloraError(kErrorOutboxDatabase, Source(step),
                       std::string("The outbox database refused the step: ") +
                           (pellora ? pellora->Description() : std::string(e.what())));
}

constexpr SqlTimeouts kTimeouts{15, 60};

}  // namespace

OdbcOutboxConnection::OdbcOutboxConnection(const ConnectionTarget& target, const std::string& section)
    : connection_(CreateConnection(target)) {
    try {
        connection_->Open(kTimeouts);
    } catch (const std::exception& e) {
        const auto* pellora = dynamic_cast<const PelloraError*>(&e);
        throw PelloraError(kErrorOutboxDatabase, Source("Connect"),
                           "Cannot reach the outbox of SQL section " + section + ": " +
                               (pellora ? pellora->Description() : std::string(e.what())));
    }
    // The dialect is known only once connected, so an unsuitable database is found here, with the
    // error number for a wrong section and not the one for a failed connection.
    dialect_ = connection_->Dialect();
    if (!OdbcOutboxDialect(dialect_))
        throw PelloraError(kErrorOutboxSection, Source("Connect"),
                           "The outbox of SQL section " + section + " needs MariaDB, MySQL or SQL Server; " +
                               connection_->DbmsName() + " serves it through Driver=" + kPostgresDriver +
                               " if it is PostgreSQL, else not at all.");
    // No gap locks: a claim locks the one row it takes, never a caller's insert.
    if (dialect_ == SqlDialect::MariaDB) Change("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "Connect");
    const RowSet name = Query(OutboxDatabaseNameStatement(dialect_), "Connect");
    // Without exactly one row the name stays empty, and the Message-IDs are then built from the
    // empty name.
    if (name.RowCount() == 1) database_ = std::string(name.At(0, 0).Value);
}

RowSet OdbcOutboxConnection::Query(const std::string& sql, const char* step) {
    try {
        ResultBudget budget(0);
        return QueryRowSet(*connection_, sql, budget);
    } catch (const std::exception& e) {
        Refused(e, step);
    }
}

std::int64_t OdbcOutboxConnection::Change(const std::string& sql, const char* step) {
    try {
        // Callers compare this count with 1 to learn whether the row was there and still theirs.
        return connection_->Execute(sql)->RowsAffected();
    } catch (const std::exception& e) {
        Refused(e, step);
    }
}

std::optional<OutboxRequest> OdbcOutboxConnection::ClaimLocked(const std::string& owner, std::chrono::seconds lease) {
    // On SQL Server this statement is the whole claim. On MariaDB it only finds and locks the row;
    // the update further down records the owner and the lease.
    const RowSet row = Query(OutboxClaimStatement(dialect_, owner, lease), "Claim");
    if (row.RowCount() == 0) return std::nullopt;
    const auto text = [&row](std::size_t column) { return std::string(row.At(0, column).Value); };
    // The columns must come in the order of OutboxRequest's fields. Column 6, the row's creation
    // time, is no field and serves only the Message-ID.
    OutboxRequest request{std::stoll(text(0)), text(1), text(2), text(3),
                          static_cast<std::int32_t>(std::stoll(text(4))), std::stoi(text(5)), {}};
    request.MessageIdLeft = OutboxMessageIdLeft(database_, text(6), request.Id);
    if (dialect_ != SqlDialect::MariaDB) return request;
    // Taken before the claim is committed, so a caller never sees its
    // request claimed and unlocked while this daemon lives; held by another
    // (a caller looking at a dead daemon's row), the caller polls instead.
    Query(OutboxTakeLockStatement(request.Id), "Claim");
    // The row has been locked since the SELECT, so anything but one changed row is an error;
    // throwing makes Claim roll back.
    if (Change(OutboxTakeStatement(request.Id, owner, lease), "Claim") != 1)
        throw PelloraError(kErrorOutboxDatabase, Source("Claim"), "The outbox row locked for the claim was gone.");
    return request;
}

std::optional<OutboxRequest> OdbcOutboxConnection::Claim(const std::string& owner, std::chrono::seconds lease) {
    if (dialect_ == SqlDialect::SqlServer) return ClaimLocked(owner, lease);
    // MariaDB: the row's lock lasts from its SELECT to the COMMIT.
    try {
        connection_->BeginTransaction();
    } catch (const std::exception& e) {
        Refused(e, "Claim");
    }
    try {
        std::optional<OutboxRequest> request = ClaimLocked(owner, lease);
        // The request is handed out only after the commit succeeds. On any failure the rollback
        // frees the row, so it can be claimed again.
        connection_->Commit();
        return request;
    } catch (...) {
        try {
            connection_->Rollback();
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        throw;
    }
}

bool OdbcOutboxConnection::Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease) {
    return Change(OutboxRenewStatement(dialect_, id, owner, lease), "Renew") == 1;
}

bool OdbcOutboxConnection::Answer(std::int64_t id, const std::string& owner, const ResultList& rows) {
    OutboxAnswerText answer;
    // By default dump throws on text that is not valid UTF-8; with replace, such bytes become the
    // replacement character and the rest of the rows still gets through. The -1 writes everything
    // on one line.
    answer.Rows = nlohmann::json(rows).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return WriteAnswer(id, owner, answer);
}

bool OdbcOutboxConnection::Answer(std::int64_t id, const std::string& owner, const OutboxError& error) {
    // The absent rows tell an error answer from a result; an empty result still has its JSON text.
    return WriteAnswer(id, owner, OutboxAnswerText{std::nullopt, error.Number, error.Source, error.Description});
}

bool OdbcOutboxConnection::WriteAnswer(std::int64_t id, const std::string& owner, const OutboxAnswerText& answer) {
    // The answer goes in before the lock is released, so whoever waits for the lock finds it
    // already written. The lock is released even if the row had passed to another daemon.
    const bool kept = Change(OutboxAnswerStatement(dialect_, id, owner, answer), "Answer") == 1;
    if (dialect_ == SqlDialect::MariaDB) Query(OutboxReleaseLockStatement(id), "Answer");
    return kept;
}

void OdbcOutboxConnection::RemoveStale() { Change(OutboxRemoveStaleStatement(dialect_), "Remove Stale"); }

void OdbcOutboxConnection::Wait(std::chrono::milliseconds limit, int stopFd) {
    // Only the stop descriptor can end the wait early, as no notification arrives here. Nothing is
    // read from it, so it stays readable for whoever checks it next.
    pollfd stop{stopFd, POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(limit.count()));
}

}  // namespace pellora
