// How MSSQL's login reaches a real client: an ODBC driver through unixODBC,
// PostgreSQL through libpq, or an SQLite database file, as the Driver and
// DataSource keys of the SQL Server section choose. The login's values are
// mapped as they are; only the ODBC driver gets a text, written here.
#pragma once

#include "common/InstallFolder.h"
#include "server/query/ConnectionLogin.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

class INIFile;

inline constexpr const char* kSqliteDriver = "sqlite";
// PostgreSQL through libpq, without ODBC.
inline constexpr const char* kPostgresDriver = "postgresql";
inline constexpr std::int64_t kDefaultMaxResultBytes = 256LL * 1024 * 1024;

// Key/value pairs for a client, keys as the client names them.
using ConnectionKeys = std::vector<std::pair<std::string, std::string>>;
// The value of `key` (compared without regard to case).
std::optional<std::string> FindConnectionKey(const ConnectionKeys& keys, std::string_view key);

// How this server section reaches its database, beside the login.
struct ClientSettings {
    std::string Driver = kSqliteDriver;  // "sqlite", "postgresql", "DSN" or an ODBC driver name or library
    std::string DataSource;              // empty: the login's server
    std::int64_t MaxResultBytes = kDefaultMaxResultBytes;  // 0: no limit
    std::filesystem::path InstallRoot;   // base of a relative SQLite file
};

// Driver, DataSource and MaxResultBytes of a loaded SQL Server section.
ClientSettings ReadClientSettings(const INIFile& section, const InstallFolder& install);

enum class BackendKind { Sqlite, Odbc, Postgres };
enum class OdbcFamily { SqlServer, FreeTds, PostgreSQL, MariaDB, Generic, Dsn };

struct ConnectionTarget {
    BackendKind Backend = BackendKind::Sqlite;
    OdbcFamily Family = OdbcFamily::Generic;
    std::string Driver;
    std::string Server;  // address, "server\instance", socket folder or DSN
    std::string Port;    // PostgreSQL: from a "host:port" data source
    std::string Database;
    bool Trusted = false;
    std::string User;
    std::string Password;
    std::filesystem::path File;  // SQLite
    // The bytes a batch's fetched rows may hold (0: no limit), for a backend
    // that reads a whole batch before its first result is handed out.
    std::int64_t MaxResultBytes = kDefaultMaxResultBytes;

    // Clears the password of every copy, the one a connection keeps and the
    // one each Connect maps; declared, it turns moves into copies as in
    // ConnectionLogin.
    ~ConnectionTarget();
};

// The target of `login` under these settings. Raises 50078 when neither the
// settings nor the login name a data source or SQLite file.
ConnectionTarget MapConnection(const ConnectionLogin& login, const ClientSettings& settings);

// The text given to SQLDriverConnect. Raises 50078 for a value that the
// driver's connection string cannot carry.
std::string OdbcConnectionString(const ConnectionTarget& target);

// libpq's keyword/value pairs for a PostgreSQL target: every value travels on
// its own, so none can add another keyword. Raises 50078 for a value that
// holds a NUL character, which libpq would cut short.
ConnectionKeys LibpqConnectionKeywords(const ConnectionTarget& target);

}  // namespace pellora
