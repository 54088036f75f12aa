/*
 * Carries the queue store's SQL to PostgreSQL through libpq and turns refusals into exceptions. A
 * Connection sends statements through Run or RunScript, which check the status and raise through
 * Fail; the free functions then read fields from the returned Result, whose memory goes with its
 * owner. EnsureSchema has to succeed for an address before the queue's tables are used: it builds
 * them in one transaction and remembers finished addresses for the whole process.
 */
#include "server/queue/PgQueueConnection.h"

#include "common/Error.h"
#include "server/queue/QueueErrors.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace pellora::pgqueue {

std::string StoreSource(const char* procedure) { return ServerSource("QueueStore", procedure); }

void Fail(const char* procedure, const std::string& description) {
    throw PelloraError(kErrorQueueStore, StoreSource(procedure), description);
}

void ClearResult::operator()(PGresult* result) const { Pq().PQclear(result); }

void Connection::Finish::operator()(pg_conn* connection) const { Pq().PQfinish(connection); }

// A present but empty attribute gives empty text, not NULL, so the two stay distinct in the store.
Param AttributeOrNull(const pugi::xml_node& node, const char* name) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) return std::nullopt;
    return std::string(attribute.value());
}

Connection::Connection(const std::string& conninfo) {
    // Keywords before "dbname" are defaults that the address may override.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "pellora queue", conninfo.c_str(), nullptr};
    // The last argument lets libpq expand the dbname value as a whole connection string. A failed
    // attempt still yields an object that holds the error text and must be finished, so the owner
    // takes it before its status is read.
    connection_.reset(Pq().PQconnectdbParams(keywords, values, 1));
    if (!connection_ || Pq().PQstatus(connection_.get()) != CONNECTION_OK)
        Fail("Connect", "The queue store (setting QueueStore of [ADMIN:Pellora]) cannot be reached: " +
                            OneLineError() + ". Nothing was queued or changed.");
}

Result Connection::Run(const char* sql, const std::vector<Param>& params, bool binaryResult) {
    // The arrays point into params, which outlives the call. A null pointer means SQL NULL, while
    // empty text has a valid pointer and length 0. No types are sent, so the server infers them
    // unless the statement casts.
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
        values.push_back(p.Value ? p.Value->data() : nullptr);
        lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
        formats.push_back(p.Binary ? 1 : 0);
    }
    Result result(Pq().PQexecParams(connection_.get(), sql, static_cast<int>(params.size()), nullptr, values.data(),
                                    lengths.data(), formats.data(), binaryResult ? 1 : 0));
    const ExecStatusType status = result ? Pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        Fail("Run", "The queue store refused a step: " + OneLineError());
    return result;
}

// PQexec reports the last statement, or the one that failed, so a script ending in a query that
// returns rows would be refused here.
void Connection::RunScript(const char* sql) {
    const Result result(Pq().PQexec(connection_.get(), sql));
    if (!result || Pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        Fail("Schema", "The queue store refused a step: " + OneLineError());
}

void Connection::Rollback() noexcept {
    if (connection_ && Pq().PQtransactionStatus(connection_.get()) != PQTRANS_IDLE)
        Result(Pq().PQexec(connection_.get(), "ROLLBACK"));
}

std::string Connection::OneLineError() const {
    std::string text = connection_ ? Pq().PQerrorMessage(connection_.get()) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string Text(const Result& result, int row, int column) {
    return Pq().PQgetvalue(result.get(), row, column);
}
bool IsNull(const Result& result, int row, int column) { return Pq().PQgetisnull(result.get(), row, column) != 0; }
// The length comes from libpq, so zero bytes inside the value survive. Bytea content is raw only
// when Run was asked for binary results.
std::string Bytes(const Result& result, int row, int column) {
    return std::string(Pq().PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(Pq().PQgetlength(result.get(), row, column)));
}
// A NULL reads as empty text, on which stoll throws, so nullable columns need IsNull first.
std::int64_t Number(const Result& result, int row, int column) { return std::stoll(Text(result, row, column)); }
int Rows(const Result& result) { return Pq().PQntuples(result.get()); }
bool Changed(const Result& result) { return std::string_view(Pq().PQcmdTuples(result.get())) != "0"; }

namespace {

// Version 1 of the tables. Task columns are named as the queue file's task
// attributes, NULL where the file has no attribute.
constexpr int kSchemaVersion = 1;
// Deleting a batch takes its tasks and units along. Units name requests by guid without a foreign
// key, so requests need a removal of their own.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE pellora_queue.batch (
  id bigserial PRIMARY KEY,
  runat text NOT NULL UNIQUE,
  runatdate text NOT NULL,
  error text,
  errordate text);
CREATE TABLE pellora_queue.request (
  guid text PRIMARY KEY,
  details bytea NOT NULL);
CREATE TABLE pellora_queue.request_file (
  guid text NOT NULL REFERENCES pellora_queue.request ON DELETE CASCADE,
  position integer NOT NULL,
  path text NOT NULL,
  content bytea NOT NULL,
  PRIMARY KEY (guid, position));
CREATE TABLE pellora_queue.task (
  id bigserial PRIMARY KEY,
  batch_id bigint NOT NULL REFERENCES pellora_queue.batch ON DELETE CASCADE,
  recipient text,
  title text,
  fromaddress text,
  body text,
  format text,
  copyrecipients text,
  blindcopyrecipients text,
  replyto text,
  exceptionmode text,
  sqlserver text,
  state text NOT NULL DEFAULT 'waiting' CHECK (state IN ('waiting', 'sent', 'failed')),
  status text,
  error text,
  errornumber text,
  errordate text,
  attempts text,
  permanent text,
  retryat text,
  lease_owner text,
  lease_until timestamptz);
CREATE INDEX task_batch ON pellora_queue.task (batch_id, id);
CREATE TABLE pellora_queue.unit (
  id bigserial PRIMARY KEY,
  task_id bigint NOT NULL REFERENCES pellora_queue.task ON DELETE CASCADE,
  guid text NOT NULL,
  subject text,
  date text);
CREATE INDEX unit_task ON pellora_queue.unit (task_id, id);
CREATE INDEX unit_guid ON pellora_queue.unit (guid);
)";

}  // namespace

void EnsureSchema(Connection& connection, const std::string& conninfo) {
    static std::mutex mutex;
    static std::set<std::string> ready;
    const std::lock_guard<std::mutex> lock(mutex);
    if (ready.count(conninfo)) return;
    Transaction transaction(connection);
    // Held until the transaction ends, so a second process reads the version after the first has
    // committed its tables.
    connection.Run("SELECT pg_advisory_xact_lock(4602117734)");
    connection.Run("CREATE SCHEMA IF NOT EXISTS pellora_queue");
    connection.Run("CREATE TABLE IF NOT EXISTS pellora_queue.schema_version (version integer NOT NULL)");
    const Result version = connection.Run("SELECT max(version) FROM pellora_queue.schema_version");
    // In a new store max is NULL and found becomes 0, so the script runs and version 1 is
    // recorded; with 1 recorded, neither happens.
    const int found = IsNull(version, 0, 0) ? 0 : static_cast<int>(Number(version, 0, 0));
    if (found > kSchemaVersion)
        Fail("Schema", "The queue store's tables are of version " + std::to_string(found) +
                           ", made by a newer Pellora; this one knows version " + std::to_string(kSchemaVersion) +
                           " and leaves them alone.");
    if (found < 1) {
        connection.RunScript(kSchemaV1);
        connection.Run("INSERT INTO pellora_queue.schema_version (version) VALUES (1)");
    }
    transaction.Commit();
    // Reached only after the commit, so a failed set-up is tried again on the next call.
    ready.insert(conninfo);
}

}  // namespace pellora::pgqueue
