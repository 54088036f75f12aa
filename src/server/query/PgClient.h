// The PostgreSQL backend of the database client on libpq, without ODBC: a
// batch is sent once and its results are read as they arrive, row by row,
// into one row set per result, which the batch then hands out in batch order.
// Columns, values and failures look exactly as the ODBC backend shows them
// through psqlODBC, so MSSQL and the grids cannot tell the two apart.
#pragma once

#include "server/query/SqlClient.h"

#include <memory>

struct pg_conn;

namespace pellora {

class PgConnection : public SqlConnection {
public:
    explicit PgConnection(ConnectionTarget target);
    ~PgConnection() override;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    void Open(const SqlTimeouts& timeouts) override;
    bool IsOpen() const override { return connection_ != nullptr; }
    void Close() override;
    std::string DbmsName() const override { return "PostgreSQL"; }
    // A PostgreSQL session stays in its database: this opens a new one there.
    void SetDefaultDatabase(const std::string& database) override;
    std::unique_ptr<SqlBatch> Execute(std::string_view sql) override;
    void CallProcedure(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& parameters) override;
    void BeginTransaction() override;
    void Commit() override;
    void Rollback() override;
    const std::vector<SqlDiagnostic>& Errors() const override { return errors_; }

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };

    pg_conn* RequireOpen(const char* operation);
    // Open, and not lost with a session that ended on the server's side.
    pg_conn* RequireLive(const char* operation);
    void RunSimple(const char* sql, const char* operation);

    ConnectionTarget target_;
    SqlTimeouts timeouts_;
    std::unique_ptr<pg_conn, Finish> connection_;
    std::vector<SqlDiagnostic> errors_;
};

}  // namespace pellora
