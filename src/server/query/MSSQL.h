// MSSQL: the one object through which a request talks to the database that
// called it. It holds the connection string, resolves "<sql>" list queries,
// runs the request's batch (every result copied to the client and formatted
// by grid format) and reads the calling batch. Each call opens and closes its
// own connection; failures of ExecSQL are recorded, not raised.
#pragma once

#include "common/Error.h"
#include "server/query/ConnectionString.h"
#include "server/query/OutputDocument.h"
#include "server/query/Resultset.h"
#include "server/query/SqlClient.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

inline constexpr const char* kNotAvailable = "Not Available";

// Whether any token (trimmed of spaces; an empty one is ignored) occurs in
// `text`, without regard to letter case.
bool ContainsProhibitedToken(std::string_view text, const std::vector<std::string>& tokens);

// Materialises the open row set of `source` in `target` with unique column
// names (empty names become Col; a taken name gets 1, 2, ... 999).
void CopyRecordset(SqlBatch& source, RowSet& target, ResultBudget& budget);
void CopyRecordset(const RowSet& source, RowSet& target);

// One line per error of the connection's list: description, a space, the
// native number; joined with CR LF. Empty without a connection or errors.
std::string ListProviderErrors(const SqlConnection* connection);

class MSSQL {
public:
    explicit MSSQL(ClientSettings settings);
    ~MSSQL();
    MSSQL(const MSSQL&) = delete;
    MSSQL& operator=(const MSSQL&) = delete;

    void SetTrustedConnection(const std::string& SqlServer);
    void SetSqlConnection(const std::string& SqlServer, const std::string& Username, const std::string& Password);

    // The batch that server process `SPID` is running, or "Not Available".
    std::string GetCallingSQL(std::int32_t SPID);

    // The first column of the "<sql>" list query's rows, joined with ";".
    // Raises 50073 for a prohibited token; other errors pass through.
    std::string GetList(const std::string& source, const std::string& DbUse, const std::string& User,
                        const std::vector<std::string>& arProhibitedTokens);

    bool ExecSQL(const std::string& Query, bool NoHeader, std::int16_t Width, const std::string& Separator,
                 const std::string& DbUse, const std::string& User, std::int16_t Timeout,
                 const std::string& GridFormat, std::vector<std::string>& InlineImages, bool AttachResults,
                 bool EchoError, const std::string& CallMode, std::optional<pugi::xml_document>& xDef,
                 std::int16_t HTMLEncode, const std::string& GUID, std::int16_t MergeFromQuery);

    // The databases of the server, for the configuration program.
    std::vector<std::string> GetDatabaseList();

    void AddEchoResult(const std::string& text);

    std::int32_t ErrorNumber() const { return error_.Number; }
    const std::string& ErrorSource() const { return error_.Source; }
    const std::string& ErrorDescription() const { return error_.Description; }
    const std::string& ErrorDetails() const { return error_.Details; }
    const std::vector<Resultset>& Resultsets() const { return resultsets_; }
    const std::shared_ptr<OutputDocument>& ParentDoc() const { return parentDoc_; }

    // For tests and the configuration program's own checks only: it holds the
    // password and is never to be written anywhere.
    const std::string& ConnectionString() const { return connectionString_; }

private:
    enum class Stage { General, MetaData, DataAccessObjects, Connection, DatabaseContext, UserContext, Run, Output };

    std::unique_ptr<SqlConnection> Connect(const SqlTimeouts& timeouts) const;
    void UseDatabase(const std::string& DbUse, SqlConnection& connection);
    void SwitchUser(const std::string& User, SqlConnection& connection);
    bool ReportFailure(Stage stage, const PelloraError& failure, bool echoError, const std::string& query,
                       const std::string& dbUse, const std::string& user, const SqlConnection* connection);

    ClientSettings settings_;
    std::string connectionString_;
    CustomError error_;
    std::vector<Resultset> resultsets_;
    std::shared_ptr<OutputDocument> parentDoc_;
};

}  // namespace pellora
