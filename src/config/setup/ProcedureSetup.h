// Installs sp_sendPLR into one database. SQL Server gets the installation's
// script sp_sendPLR_create.sql, adapted by three text replacements and run
// as one batch; PostgreSQL gets the extension `pellora` (created or updated),
// its switch for temporary tables and this server's key. Each runs in one
// transaction, rolled back on any failure; the failure comes back as the
// title and text the user is shown.
#pragma once

#include "server/query/SqlClient.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellora::config {

inline constexpr const char* kProcedureScript = "sp_sendPLR_create.sql";
// A script larger than this is refused (the shipped one has a few KiB).
inline constexpr std::uintmax_t kMaxScriptBytes = 4 * 1024 * 1024;
inline constexpr int kConnectionTimeoutSeconds = 10;
inline constexpr int kCommandTimeoutSeconds = 30;

enum class AccessType { Public, Sysadmin };

// Where the instance is and who logs in.
struct SetupTarget {
    std::string Driver;      // the section's Driver ("postgresql", "DSN", an ODBC driver)
    std::string DataSource;  // empty: the server's name
    std::string Server;
    bool Trusted = true;
    std::string User;
    std::string Password;
    ~SetupTarget();
};

struct SetupChoices {
    std::string Database;
    AccessType Access = AccessType::Public;
    bool AllowTempTables = false;
    // The section's key; empty: a new one is made. PostgreSQL only: SQL
    // Server keeps its key in a credential that its script's header describes.
    std::string ApiKey;
    std::filesystem::path InstallRoot;  // holds sp_sendPLR_create.sql
    // PostgreSQL: the database's pellora.sql_server and pellora.url, each
    // left as it is when empty.
    std::string SqlServerName;
    std::string DaemonUrl;
};

// A failure as the user is told it.
class SetupError : public std::runtime_error {
public:
    SetupError(std::string title, const std::string& text) : std::runtime_error(text), title_(std::move(title)) {}
    const std::string& Title() const { return title_; }

private:
    std::string title_;
};

// An open connection to the instance's default database, with the setup's
// time-outs. SetupError "Connection Error" when it cannot be opened.
std::unique_ptr<SqlConnection> ConnectToInstance(const SetupTarget& target);

// The names of the instance's databases (templates left out), in name order.
std::vector<std::string> ListDatabases(const SetupTarget& target);

// Installs or updates the procedure. Returns the key the database now holds
// (PostgreSQL: the section's, or a new one to store in it; SQL Server: the
// section's as given). Raises SetupError; nothing is committed then.
std::string InstallProcedure(const SetupTarget& target, const SetupChoices& choices);

// The script adapted: the first "CREATE PROCEDURE" (any case) becomes "ALTER
// PROCEDURE" when the procedure exists; with temporary tables allowed every
// "--sqlstart" becomes "/* --sqlstart" and every "--sqlend" "--sqlend */".
std::string AdaptSqlServerScript(std::string script, bool procedureExists, bool allowTempTables);

// What SQL Server runs after switching to the database: the adapted script
// as one batch, then the grant to PUBLIC for all users.
std::vector<std::string> SqlServerStatements(const std::string& script, bool procedureExists, bool allowTempTables,
                                             AccessType access);

// What PostgreSQL runs in the chosen database before the key is set.
std::vector<std::string> PostgresStatements(bool extensionExists, const std::string& database, bool allowTempTables,
                                            AccessType access);

// ALTER DATABASE ... SET pellora.sql_server and pellora.url, for the values given.
std::vector<std::string> PostgresBindingStatements(const std::string& database, const std::string& sqlServerName,
                                                   const std::string& daemonUrl);

// `text` as a PostgreSQL escape string literal (E'...'), whatever
// standard_conforming_strings says.
std::string PostgresTextLiteral(std::string_view text);

// The script file of the installation; SetupError with the step's message
// when it is missing or too large.
std::string ReadProcedureScript(const std::filesystem::path& installRoot);

// The file "Review Procedure" shows: the script of the installation, or for
// PostgreSQL the extension's installed SQL file (below `postgresShare`,
// the newest server version first); empty when there is none.
std::filesystem::path ReviewFile(bool postgres, const std::filesystem::path& installRoot,
                                 const std::filesystem::path& postgresShare = "/usr/share/postgresql");


// The failure texts of the steps.
std::string ConnectionFailureText(const std::string& description);
std::string SwitchDatabaseFailure(const std::string& database);
extern const char* const kExistsFailure;
extern const char* const kCreateFailure;
extern const char* const kGrantFailure;

}  // namespace pellora::config
