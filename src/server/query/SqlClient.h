// The database client that MSSQL and the configuration program talk through:
// connections with time-outs, batches whose results come back one by one in
// batch order, rows fetched to the client, procedure calls with text
// parameters, transactions and the error list of the last failure. Two real
// backends implement it: ODBC through unixODBC, and SQLite in process.
#pragma once

#include "server/query/ConnectionString.h"
#include "server/results/RowSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

// One diagnostic record of a failure: the driver's text and native number.
struct SqlDiagnostic {
    std::string Description;
    std::int32_t NativeNumber = 0;
    std::string State;  // SQLSTATE where the client gives one
};

// The SQL spoken by the connected database, from the name it reports.
enum class SqlDialect { SqlServer, PostgreSQL, SQLite, MariaDB };

// Time-outs in seconds: 0 means no limit, -1 keeps the client's default.
struct SqlTimeouts {
    int Connection = -1;
    int Command = -1;
};

// Counts the bytes that fetched rows hold, across every row set of one call,
// so that a huge result ends in a clear error instead of exhausting memory.
class ResultBudget {
public:
    explicit ResultBudget(std::int64_t limitBytes) : limit_(limitBytes) {}
    // Raises 50075 when `bytes` more would pass the limit (0: no limit).
    void Charge(std::int64_t bytes);
    std::int64_t Used() const { return used_; }
    std::int64_t Limit() const { return limit_; }

private:
    std::int64_t limit_;
    std::int64_t used_ = 0;
};

// The current result of an executed batch and the way to the next one.
class SqlBatch {
public:
    virtual ~SqlBatch() = default;
    // False once every result has been read.
    virtual bool HasResult() const = 0;
    // An open row set (true) or a statement without rows (false).
    virtual bool HasRows() const = 0;
    // The rows-affected count of a statement without rows; -1 when none.
    virtual std::int64_t RowsAffected() const = 0;
    virtual const std::vector<Column>& Columns() const = 0;
    // Appends the next row of the open row set to `target` (whose columns
    // match Columns() by position); false at the end of the rows.
    virtual bool FetchRow(RowSet& target, ResultBudget& budget) = 0;
    // Appends every remaining row; a backend that already holds the rows
    // hands them over without copying.
    virtual void FetchAll(RowSet& target, ResultBudget& budget) {
        while (FetchRow(target, budget)) {
        }
    }
    // Moves to the next result; an error of a later statement surfaces here.
    virtual void NextResult() = 0;
};

class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    virtual void Open(const SqlTimeouts& timeouts) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;

    // The product name the database reports, and the dialect that follows.
    virtual std::string DbmsName() const = 0;
    SqlDialect Dialect() const;

    // Makes `database` the default for later statements.
    virtual void SetDefaultDatabase(const std::string& database) = 0;
    // Holds the session to the user it now runs as: from here on a batch
    // that changes it fails whole, with no row returned. A client that cannot
    // check this refuses (50076).
    virtual void HoldUser();
    // Runs a statement or batch and positions on its first result. The batch
    // must be released before the connection.
    virtual std::unique_ptr<SqlBatch> Execute(std::string_view sql) = 0;
    // Runs procedure `name` with named text input parameters (at most 4000
    // characters each).
    virtual void CallProcedure(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& parameters) = 0;
    // Runs "select name(...)" with text arguments that travel as parameters,
    // never in the statement's text, and discards its result. A client
    // without parameters refuses (50076).
    virtual void CallFunction(const std::string& name, const std::vector<std::string>& arguments);

    virtual void BeginTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;

    // Every diagnostic record of the last failure, in order.
    virtual const std::vector<SqlDiagnostic>& Errors() const = 0;
};

// A connection object for `target`, not yet open.
std::unique_ptr<SqlConnection> CreateConnection(const ConnectionTarget& target);

SqlDialect DialectOfDbms(std::string_view dbmsName);

// Runs `sql` and fetches its first result into a client-side row set (empty,
// without columns, when that result has no rows).
RowSet QueryRowSet(SqlConnection& connection, std::string_view sql, ResultBudget& budget);

}  // namespace pellora
