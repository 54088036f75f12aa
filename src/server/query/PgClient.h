// The PostgreSQL backend of the database client on libpq, without ODBC: a
// batch is sent once and its results are read as they arrive, row by row,
// into one row set per result, which the batch then hands out in batch order.
// A lone SELECT is held only up to its first block; its further rows are read
// from the server as they are fetched.
// Columns, values and failures look exactly as the ODBC backend shows them
// through psqlODBC, so MSSQL and the grids cannot tell the two apart.
#pragma once

#include "server/query/SqlClient.h"

#include <memory>
#include <optional>
#include <string>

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
    // Refuses a login that is a superuser or a member of one (50086), then
    // sends every later batch statement by statement, each followed by a
    // check of current_user and session_user in the same transaction: a
    // batch that changes either fails whole (50085) and returns no row.
    void HoldUser() override;
    std::unique_ptr<SqlBatch> Execute(std::string_view sql) override;
    void CallProcedure(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& parameters) override;
    void CallFunction(const std::string& name, const std::vector<std::string>& arguments) override;
    void BeginTransaction() override;
    void Commit() override;
    void Rollback() override;
    const std::vector<SqlDiagnostic>& Errors() const override { return errors_; }

    // The users a held session runs as.
    struct HeldUser {
        std::string Current;  // current_user
        std::string Session;  // session_user
    };

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };

    // A new session on the target's login and settings, not yet checked.
    std::unique_ptr<pg_conn, Finish> StartSession() const;
    pg_conn* RequireOpen(const char* operation);
    // Open, and not lost with a session that ended on the server's side.
    pg_conn* RequireLive(const char* operation);
    void RunSimple(const char* sql, const char* operation);

    ConnectionTarget target_;
    SqlTimeouts timeouts_;
    std::unique_ptr<pg_conn, Finish> connection_;
    std::optional<HeldUser> held_;
    std::vector<SqlDiagnostic> errors_;
};

}  // namespace pellora
