// The ODBC backend of the database client, through unixODBC: SQL Server by
// FreeTDS or Microsoft's driver, PostgreSQL by psqlODBC, or any other driver.
// Wide-character calls throughout, so text keeps its characters whatever the
// driver's own code page.
#pragma once

#include "server/query/SqlClient.h"

#include <sql.h>

#include <memory>

namespace pellora {

// One ODBC handle, freed with its owner.
class OdbcHandle {
public:
    OdbcHandle() = default;
    OdbcHandle(SQLSMALLINT type, SQLHANDLE parent);
    ~OdbcHandle();
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    OdbcHandle(OdbcHandle&& other) noexcept;
    OdbcHandle& operator=(OdbcHandle&& other) noexcept;

    SQLHANDLE Get() const { return handle_; }
    SQLSMALLINT Type() const { return type_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
    void Reset();

private:
    SQLSMALLINT type_ = 0;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

class OdbcConnection : public SqlConnection {
public:
    explicit OdbcConnection(ConnectionTarget target);
    ~OdbcConnection() override;

    void Open(const SqlTimeouts& timeouts) override;
    bool IsOpen() const override { return connected_; }
    void Close() override;
    std::string DbmsName() const override { return dbmsName_; }
    void SetDefaultDatabase(const std::string& database) override;
    std::unique_ptr<SqlBatch> Execute(std::string_view sql) override;
    void CallProcedure(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& parameters) override;
    void CallFunction(const std::string& name, const std::vector<std::string>& arguments) override;
    void BeginTransaction() override;
    void Commit() override;
    void Rollback() override;
    const std::vector<SqlDiagnostic>& Errors() const override { return errors_; }

private:
    void RequireOpen(const char* operation);
    OdbcHandle NewStatement();
    void EndTransaction(SQLSMALLINT completion);
    [[noreturn]] void Fail(const OdbcHandle& handle, const char* operation);

    ConnectionTarget target_;
    SqlTimeouts timeouts_;
    OdbcHandle environment_;
    OdbcHandle connection_;
    bool connected_ = false;
    std::string dbmsName_;
    SQLUINTEGER getDataExtensions_ = 0;  // SQLGetData's reach, for bound block fetches
    std::vector<SqlDiagnostic> errors_;
};

}  // namespace pellora
