/*
 * Holds what the database clients share: choosing the client class for a target, refusing
 * operations a client does not override, limiting the bytes fetched, and turning driver
 * diagnostics into one PelloraError. A query goes through QueryRowSet, which executes it, copies
 * the column layout and fetches against the caller's ResultBudget. RaiseClientFailure takes its
 * text from DescribeFailure, which in turn asks IsTimeout.
 */
#include "server/query/SqlClient.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/query/ClientFailure.h"
#include "server/query/OdbcClient.h"
#include "server/query/PgClient.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqliteClient.h"

#include <algorithm>


namespace pellora {
void ResultBudget::Charge(std::int64_t bytes) {
    used_ += bytes;
    // The sum may equal the limit: with a limit of 100 and 90 used, charging 10 passes and one
    // more byte raises.
    if (limit_ > 0 && used_ > limit_)
        throw PelloraError(kErrorResultTooLarge, ServerSource("SqlClient", "Fetch"),
                           "The query result is larger than the limit of " + std::to_string(limit_) +
                               " bytes (setting MaxResultBytes).");
}

SqlDialect DialectOfDbms(std::string_view dbmsName) {
    if (ContainsIgnoreCase(dbmsName, "postgres")) return SqlDialect::PostgreSQL;
    if (ContainsIgnoreCase(dbmsName, "sqlite")) return SqlDialect::SQLite;
    // MariaDB's driver reports "MariaDB", or "MySQL" on a MySQL server.
    if (ContainsIgnoreCase(dbmsName, "mariadb") || ContainsIgnoreCase(dbmsName, "mysql")) return SqlDialect::MariaDB;
    // Microsoft SQL Server, and any other server, speaks the system's own dialect.
    return SqlDialect::SqlServer;
}

SqlDialect SqlConnection::Dialect() const { return DialectOfDbms(DbmsName()); }

void SqlConnection::HoldUser() {
    throw PelloraError(kErrorSwitchNotSupported, ServerSource("SqlClient", "HoldUser"),
                       "This database client cannot check the user after every statement of a batch. With "
                       "ForceSetUser, PostgreSQL is reached through its native client (Driver=postgresql).");
}

void SqlConnection::CallFunction(const std::string&, const std::vector<std::string>&) {
    throw PelloraError(kErrorSwitchNotSupported, ServerSource("SqlClient", "CallFunction"),
                       "This database client cannot call a function with parameters.");
}

std::unique_ptr<SqlConnection> CreateConnection(const ConnectionTarget& target) {
    if (target.Backend == BackendKind::Sqlite) return std::make_unique<SqliteConnection>(target);
    if (target.Backend == BackendKind::Postgres) return std::make_unique<PgConnection>(target);
    return std::make_unique<OdbcConnection>(target);
}

RowSet QueryRowSet(SqlConnection& connection, std::string_view sql, ResultBudget& budget) {
    RowSet rows;
    std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
    // Only the first result counts: a batch that starts with an update gives an empty row set even
    // if a select follows.
    if (!batch->HasResult() || !batch->HasRows()) return rows;
    // Columns come first because fetched cells are matched to them by position.
    for (const Column& column : batch->Columns()) rows.AddColumn(column);
    batch->FetchAll(rows, budget);
    rows.MoveFirst();
    return rows;
}

bool IsTimeout(const std::vector<SqlDiagnostic>& diagnostics) {
    return std::any_of(diagnostics.begin(), diagnostics.end(), [](const SqlDiagnostic& d) {
        // State 57014 also covers other cancellations in PostgreSQL, so the text must name the
        // statement timeout too.
        return d.State == "HYT00" || d.State == "HYT01" ||
               (d.State == "57014" && ContainsIgnoreCase(d.Description, "statement timeout"));
    });
}

std::string DescribeFailure(const std::vector<SqlDiagnostic>& diagnostics) {
    std::string description = diagnostics.empty() ? "The database client failed without a message."
                                                  : diagnostics.front().Description;
    // Gives timeouts the same phrase whatever the driver: PostgreSQL's "canceling statement due to
    // statement timeout" gets the prefix, while a text that already has the phrase is left alone.
    if (IsTimeout(diagnostics) && !ContainsIgnoreCase(description, "timeout expired"))
        description = "Query timeout expired: " + description;
    return description;
}

void RaiseClientFailure(const std::vector<SqlDiagnostic>& diagnostics, const char* operation) {
    std::int32_t number = kErrorClientLayer;
    // Native number 0 counts as none given, so the general client error number stands.
    if (!diagnostics.empty() && diagnostics.front().NativeNumber != 0) number = diagnostics.front().NativeNumber;
    throw PelloraError(number, ServerSource("SqlClient", operation), DescribeFailure(diagnostics));
}

void RefuseNulInSql(std::string_view sql, std::vector<SqlDiagnostic>& errors) {
    if (sql.find('\0') == std::string_view::npos) return;
    // Filled before raising so that the caller's error list holds the same record as the
    // exception.
    errors = {{"The SQL text contains a NUL character.", 0, "HY090"}};
    RaiseClientFailure(errors, "Execute");
}

}  // namespace pellora
