// MSSQL: the one object through which a request talks to the database that
// called it. It holds the login, resolves "<sql>" list queries,
// runs the request's batch (each result handed to a ResultSink as it arrives)
// and reads the calling batch. Each call opens and closes its own connection;
// failures of ExecSQL are recorded, not raised.
#pragma once

#include "common/Error.h"
#include "server/query/ConnectionString.h"
#include "server/query/ResultSink.h"
#include "server/query/SqlClient.h"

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

// Copies the rows of `source` into `target` with unique column
// names (empty names become Col; a taken name gets 1, 2, ... 999).
void CopyRecordset(const RowSet& source, RowSet& target);

// One line per error of the connection's list: description, a space, the
// native number; joined with CR LF. Empty without a connection or errors.
std::string ListProviderErrors(const SqlConnection* connection);

// How ExecSQL runs a batch.
struct ExecOptions {
    std::string DbUse;           // database to switch to first; empty: the login's default
    std::string User;            // user to switch to first; empty: the login itself
    std::int16_t Timeout = -1;   // command time-out in seconds; 0: none; negative: the client's default
    bool EchoError = false;      // a failure becomes a result of its own (AddEcho) instead of an error
};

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

    // Runs the batch, handing every result to `sink` in batch order. False on
    // a failure, which the Error accessors then describe; with EchoError a
    // failure of the connection or the run goes to the sink and gives true.
    bool ExecSQL(const std::string& Query, const ExecOptions& options, ResultSink& sink);

    // ForceSetUser: every later switch to a user holds the session to it
    // (SqlConnection::HoldUser), so that no statement of a batch can leave it.
    void HoldSwitchedUser(bool hold) { holdUser_ = hold; }

    // The databases of the server, for the configuration program.
    std::vector<std::string> GetDatabaseList();

    std::int32_t ErrorNumber() const { return error_.Number; }
    const std::string& ErrorSource() const { return error_.Source; }
    const std::string& ErrorDescription() const { return error_.Description; }
    const std::string& ErrorDetails() const { return error_.Details; }

    // The login as an OLE DB connection string, written on each call; empty
    // while none is set. For tests and the configuration program's own checks
    // only: it holds the password and is never to be written anywhere.
    std::string ConnectionString() const;

private:
    enum class Stage { General, MetaData, DataAccessObjects, Connection, DatabaseContext, UserContext, Run, Output };
    class BatchRows;

    std::unique_ptr<SqlConnection> Connect(const SqlTimeouts& timeouts) const;
    void UseDatabase(const std::string& DbUse, SqlConnection& connection);
    void SwitchUser(const std::string& User, SqlConnection& connection);
    bool ReportFailure(Stage stage, const PelloraError& failure, const std::string& query,
                       const ExecOptions& options, ResultSink& sink, const SqlConnection* connection);

    ClientSettings settings_;
    std::optional<ConnectionLogin> login_;
    CustomError error_;
    bool holdUser_ = false;
};

}  // namespace pellora
