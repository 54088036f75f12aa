/*
 * Serves the outbox over a single libpq session that claims, renews, answers and waits. Run sends
 * most statements and turns a refusal into an exception; WriteAnswer sends its own because it
 * needs NULL parameters. Claim also takes an advisory lock, which belongs to the session and is
 * given up by WriteAnswer once the answer is stored, so both must use the same connection.
 * Statements run outside an explicit transaction, and each commits by itself.
 */
#include "server/outbox/PgOutboxConnection.h"

#include "common/Error.h"
#include "server/query/ConnectionString.h"
#include "server/query/LibPq.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <vector>

namespace pellora {
namespace {

std::string Source(const char* procedure) { return ServerSource("Outbox", procedure); }

// Frees the result on every path, including when Run throws on a refused statement.
struct ClearResult {
    void operator()(PGresult* result) const { Pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// Runs `sql` with text parameters; raises 50951 with the server's message.
Result Run(pg_conn* connection, const char* sql, const std::vector<std::string>& parameters, const char* step) {
    // Holds pointers into `parameters`, which must stay unchanged until the call returns. No entry
    // can be NULL this way.
    std::vector<const char*> values;
    for (const std::string& value : parameters) values.push_back(value.c_str());
    // With no types given the server infers them, hence the casts in the SQL; the final 0 asks for
    // text results.
    Result result(Pq().PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0));
    // libpq may return no result at all, for instance when memory runs out; that counts as a fatal
    // error.
    const ExecStatusType status = result ? Pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw PelloraError(kErrorOutboxDatabase, Source(step),
                           std::string("The outbox database refused the step: ") + Pq().PQerrorMessage(connection));
    return result;
}

// Reads row 0 only, so the caller must know there is one. SQL NULL comes back as an empty string.
std::string Value(const Result& result, int column) { return Pq().PQgetvalue(result.get(), 0, column); }

// The inner SELECT locks the oldest waiting row and skips rows other sessions have locked, so two
// daemons do not claim the same one. RETURNING sees the updated row, so attempts already counts
// this claim. The two-key advisory lock takes integers, so the id is reduced to fit: 2147483649
// becomes 1. kUnlock must compute the same key.
constexpr const char* kClaim =
    "UPDATE pellora_outbox.request SET claimed_by = $1, lease_until = now() + make_interval(secs => $2::integer), "
    "attempts = attempts + 1 WHERE id = (SELECT id FROM pellora_outbox.request WHERE answered IS NULL AND "
    "(lease_until IS NULL OR lease_until < now()) ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "RETURNING id, arguments::text, calling_user, calling_db, spid, attempts, "
    "to_char(created AT TIME ZONE 'UTC', 'YYYYMMDDHH24MISSUS'), "
    "pg_advisory_lock(hashtext('pellora_outbox'), (id % 2147483648)::integer)";

// The lock the claim took, which the caller waits on (pellora_outbox.wait_for).
constexpr const char* kUnlock =
    "SELECT pg_advisory_unlock(hashtext('pellora_outbox'), ($1::bigint % 2147483648)::integer)";

// The owner and answered conditions make a late answer match no row after a takeover.
constexpr const char* kAnswer =
    "UPDATE pellora_outbox.request SET answered = now(), lease_until = NULL, answer_rows = $3::jsonb, "
    "error_number = $4::integer, error_source = $5, error_description = $6 "
    "WHERE id = $1::bigint AND claimed_by = $2 AND answered IS NULL";

constexpr const char* kRenew =
    "UPDATE pellora_outbox.request SET lease_until = now() + make_interval(secs => $3::integer) "
    "WHERE id = $1::bigint AND claimed_by = $2 AND answered IS NULL";

}  // namespace

void PgOutboxConnection::Finish::operator()(pg_conn* connection) const { Pq().PQfinish(connection); }

PgOutboxConnection::PgOutboxConnection(const ConnectionTarget& target, const std::string& section) {
    ConnectionKeys keys = LibpqConnectionKeywords(target);
    // Stored before the check: libpq returns an object even for a failed connection, and it must
    // be closed when the constructor throws.
    connection_.reset(ConnectWithKeywords(keys));
    if (!connection_ || Pq().PQstatus(connection_.get()) != CONNECTION_OK)
        throw PelloraError(kErrorOutboxDatabase, Source("Connect"),
                           "Cannot reach the outbox of SQL section " + section + ": " +
                               (connection_ ? Pq().PQerrorMessage(connection_.get()) : "out of memory"));
    // Listening starts before the first claim, so a request added in between is either found by
    // that claim or announced.
    Run(connection_.get(), "LISTEN pellora_outbox", {}, "Listen");
}

PgOutboxConnection::~PgOutboxConnection() = default;

std::optional<OutboxRequest> PgOutboxConnection::Claim(const std::string& owner, std::chrono::seconds lease) {
    const Result result = Run(connection_.get(), kClaim, {owner, std::to_string(lease.count())}, "Claim");
    if (Pq().PQntuples(result.get()) == 0) return std::nullopt;
    OutboxRequest request{std::stoll(Value(result, 0)), Value(result, 1), Value(result, 2), Value(result, 3),
                          std::stoi(Value(result, 4)), std::stoi(Value(result, 5)), {}};
    // Filled in afterwards because it needs the id parsed above, along with the database name and
    // the creation time.
    request.MessageIdLeft = OutboxMessageIdLeft(Pq().PQdb(connection_.get()), Value(result, 6), request.Id);
    return request;
}

bool PgOutboxConnection::Renew(std::int64_t id, const std::string& owner, std::chrono::seconds lease) {
    const Result result =
        Run(connection_.get(), kRenew, {std::to_string(id), owner, std::to_string(lease.count())}, "Renew");
    // PQcmdTuples gives the number of changed rows as text; "0" means the row is no longer this
    // owner's or is already answered.
    return std::string(Pq().PQcmdTuples(result.get())) == "1";
}

bool PgOutboxConnection::WriteAnswer(std::int64_t id, const std::string& owner, const std::string& rows,
                                     const OutboxError* error) {
    std::vector<std::string> parameters{std::to_string(id), owner, rows};
    // Starts as a success, with the three error parameters NULL; a null pointer is sent as SQL
    // NULL.
    std::vector<const char*> values{parameters[0].c_str(), parameters[1].c_str(), parameters[2].c_str(), nullptr,
                                    nullptr, nullptr};
    // Declared outside the branch because `values` points into it until the statement has been
    // sent.
    const std::string number = error ? std::to_string(error->Number) : std::string();
    if (error) {
        values[2] = nullptr;
        values[3] = number.c_str();
        values[4] = error->Source.c_str();
        values[5] = error->Description.c_str();
    }
    const Result result(Pq().PQexecParams(connection_.get(), kAnswer, 6, nullptr, values.data(), nullptr, nullptr, 0));
    if (!result || Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw PelloraError(kErrorOutboxDatabase, Source("Answer"),
                           std::string("The outbox database refused the answer: ") +
                               Pq().PQerrorMessage(connection_.get()));
    const bool kept = std::string(Pq().PQcmdTuples(result.get())) == "1";
    // Comes after the update has committed, so a caller released by the lock finds the answer. It
    // runs even if no row was changed, since the lock was taken by the claim either way. After a
    // refused update the exception skips it, and closing the session frees the lock.
    Run(connection_.get(), kUnlock, {parameters[0]}, "Answer");
    return kept;
}

bool PgOutboxConnection::Answer(std::int64_t id, const std::string& owner, const ResultList& rows) {
    // The replace handler puts a substitute character for invalid UTF-8, on which dump would
    // otherwise throw.
    return WriteAnswer(id, owner, nlohmann::json(rows).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       nullptr);
}

bool PgOutboxConnection::Answer(std::int64_t id, const std::string& owner, const OutboxError& error) {
    return WriteAnswer(id, owner, {}, &error);
}

void PgOutboxConnection::RemoveStale() {
    Run(connection_.get(), "DELETE FROM pellora_outbox.request WHERE created < now() - interval '1 day'", {},
        "Remove Stale");
}

void PgOutboxConnection::Wait(std::chrono::milliseconds limit, int stopFd) {
    // The limit matters even with LISTEN: a lease that runs out sends no notice, so only another
    // claim finds that row.
    pollfd watched[2] = {{Pq().PQsocket(connection_.get()), POLLIN, 0}, {stopFd, POLLIN, 0}};
    ::poll(watched, 2, static_cast<int>(limit.count()));
    // A time-out or a stop returns here; the caller checks for the stop itself.
    if (!(watched[0].revents & POLLIN)) return;
    // Takes in what has arrived, so the notices can be fetched and freed below. Their content is
    // ignored, because the next Claim looks at the table anyway.
    if (!Pq().PQconsumeInput(connection_.get()))
        throw PelloraError(kErrorOutboxDatabase, Source("Wait"),
                           std::string("The outbox connection was lost: ") + Pq().PQerrorMessage(connection_.get()));
    while (PGnotify* notice = Pq().PQnotifies(connection_.get())) Pq().PQfreemem(notice);
}

}  // namespace pellora
