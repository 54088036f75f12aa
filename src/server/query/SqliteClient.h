// The SQLite backend of the database client: the embedded database that
// needs no server. The data source is a database file; a batch runs
// statement after statement, each giving a row set or a rows-affected count.
// A connection reaches no file but its database: no ATTACH, no VACUUM (INTO),
// no extensions.
#pragma once

#include "server/query/SqlClient.h"

#include <chrono>
#include <memory>
#include <string>

struct sqlite3;

namespace pellora {

class SqliteConnection : public SqlConnection {
public:
    explicit SqliteConnection(ConnectionTarget target);
    ~SqliteConnection() override;

    void Open(const SqlTimeouts& timeouts) override;
    bool IsOpen() const override { return database_ != nullptr; }
    void Close() override;
    std::string DbmsName() const override { return "SQLite"; }
    void SetDefaultDatabase(const std::string& database) override;
    std::unique_ptr<SqlBatch> Execute(std::string_view sql) override;
    void CallProcedure(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& parameters) override;
    void BeginTransaction() override;
    void Commit() override;
    void Rollback() override;
    const std::vector<SqlDiagnostic>& Errors() const override { return errors_; }

    // What the connection's callbacks share with the statement under way:
    // the point after which it is interrupted (none when the command time-out
    // is 0 or not set), and what the authorizer last refused it.
    struct Watch {
        bool Active = false;
        std::chrono::steady_clock::time_point At;
        std::string Refusal;
    };

private:
    void RunSimple(const char* sql, const char* operation);

    ConnectionTarget target_;
    SqlTimeouts timeouts_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<Watch> watch_;
    std::vector<SqlDiagnostic> errors_;
};

}  // namespace pellora
