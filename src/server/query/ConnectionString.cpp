#include "server/query/ConnectionString.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "common/WipeSecret.h"
#include "server/query/QueryErrors.h"
#include "server/settings/INIFile.h"

#include <algorithm>
#include <charconv>

namespace pellora {
namespace {

[[noreturn]] void FailSetting(const std::string& description) {
    throw PelloraError(kErrorConnectionSetting, ServerSource("MSSQL", "Connect"), description);
}

// "{" + value + "}" with "}" doubled: the ODBC form that carries any text.
std::string Braced(std::string_view value) {
    // The closing brace is the only character that needs escaping, because it alone ends the
    // value: a}b becomes {a}}b}. An empty value becomes {}.
    std::string out = "{";
    for (const char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

// The empty test must stay first, since front() and back() are undefined on an empty view. Outer
// spaces count because a plain value may lose them when the string is read.
bool NeedsBraces(std::string_view value) {
    return value.empty() || value.find_first_of(";{}=") != std::string_view::npos ||
           value.front() == ' ' || value.back() == ' ';
}

std::string OdbcValue(std::string_view value) { return NeedsBraces(value) ? Braced(value) : std::string(value); }

// The PostgreSQL driver takes braces only around the password; any other value
// must be plain text without ";", so such a value is refused, never spliced.
std::string PostgresPlainValue(std::string_view what, std::string_view value) {
    // A brace is refused only in first place, where it would open a quoted value; a{b passes
    // unchanged. A NUL is refused too, as it would end the connection text early.
    if (value.find(';') != std::string_view::npos || value.find('\0') != std::string_view::npos ||
        (!value.empty() && value.front() == '{'))
        FailSetting("The " + std::string(what) +
                    " contains a character that the PostgreSQL ODBC driver cannot accept (\";\" or a leading \"{\").");
    return std::string(value);
}

OdbcFamily FamilyOf(std::string_view driver) {
    if (EqualsIgnoreCase(driver, "DSN")) return OdbcFamily::Dsn;
    if (ContainsIgnoreCase(driver, "postgres") || ContainsIgnoreCase(driver, "psqlodbc")) return OdbcFamily::PostgreSQL;
    if (ContainsIgnoreCase(driver, "freetds") || ContainsIgnoreCase(driver, "tdsodbc")) return OdbcFamily::FreeTds;
    if (ContainsIgnoreCase(driver, "mariadb") || ContainsIgnoreCase(driver, "maodbc")) return OdbcFamily::MariaDB;
    if (ContainsIgnoreCase(driver, "sql server") || ContainsIgnoreCase(driver, "msodbcsql")) return OdbcFamily::SqlServer;
    return OdbcFamily::Generic;
}

// "host", "host:port", "[v6address]:port" or a socket folder with ":port".
void SplitHostPort(std::string_view dataSource, std::string& host, std::string& port) {
    // The last colon starts a port only if digits alone follow it, and without brackets it must
    // also be the sole colon. So db:5433 gives db and 5433, and [::1]:5433 gives [::1] and 5433,
    // but a bare ::1 stays whole as the host. The length test keeps a trailing colon, as in "db:",
    // from passing as an empty run of digits.
    const std::size_t colon = dataSource.rfind(':');
    const bool bracketed = !dataSource.empty() && dataSource.front() == '[';
    if (colon != std::string_view::npos && colon + 1 < dataSource.size() &&
        std::all_of(dataSource.begin() + static_cast<std::ptrdiff_t>(colon) + 1, dataSource.end(),
                    [](unsigned char c) { return std::isdigit(c); }) &&
        (bracketed || dataSource.find(':') == colon)) {
        host = dataSource.substr(0, colon);
        port = dataSource.substr(colon + 1);
    } else {
        host = dataSource;
        port.clear();
    }
    // Brackets only mark where an IPv6 address ends, so they are dropped with or without a port:
    // [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// The server, port and database of a PostgreSQL target, for either client.
void MapPostgresServer(const std::string& dataSource, ConnectionTarget& target) {
    SplitHostPort(dataSource, target.Server, target.Port);
    // master, SQL Server's system database, is postgres on PostgreSQL; and a
    // login has no default database there, so none means postgres.
    if (target.Database.empty() || EqualsIgnoreCase(target.Database, "master")) target.Database = "postgres";
}

// libpq takes any text as a value except one with a NUL, which would end it early.
const std::string& LibpqValue(std::string_view what, const std::string& value) {
    // Returns the argument itself, not a copy, so a checked password leaves no extra string
    // behind. The result is valid only as long as the argument.
    if (value.find('\0') != std::string::npos)
        FailSetting("The " + std::string(what) + " contains a NUL character, which the PostgreSQL client cannot carry.");
    return value;
}

std::string PostgresString(const ConnectionTarget& target) {
    std::string out = "Driver=" + Braced(target.Driver) +
                      ";Servername=" + PostgresPlainValue("data source", target.Server);
    // The port is not checked here because SplitHostPort yields only digits or nothing.
    if (!target.Port.empty()) out += ";Port=" + target.Port;
    if (!target.Database.empty()) out += ";Database=" + PostgresPlainValue("database name", target.Database);
    if (!target.Trusted) {
        out += ";Username=" + PostgresPlainValue("user name", target.User);
        out += ";Password=" + Braced(target.Password);
    }
    // Rows come through a cursor, a thousand at a time, so that the result
    // limit applies before the driver has buffered a huge result; and the
    // driver's communication log, which would write the login to /tmp, is off.
    return out + ";UseDeclareFetch=1;Fetch=1000;CommLog=0;Debug=0";
}

// Every value from the login or the settings is braced, so a semicolon in a password stays part of
// the password. A trusted target writes neither user nor password.
std::string SqlServerString(const ConnectionTarget& target) {
    std::string out = "Driver=" + Braced(target.Driver) + ";Server=" + Braced(target.Server);
    if (!target.Database.empty()) out += ";Database=" + Braced(target.Database);
    if (target.Trusted)
        out += ";Trusted_Connection=Yes";
    else
        out += ";UID=" + Braced(target.User) + ";PWD=" + Braced(target.Password);
    if (target.Family == OdbcFamily::FreeTds) out += ";ClientCharset=UTF-8";
    return out;
}

// MariaDB's driver (odbc-mariadb): a data source that is a path is the
// server's socket, "host:port" a TCP address; text is UTF-8 (utf8mb4).
std::string MariaDbString(const ConnectionTarget& target) {
    std::string out = "Driver=" + Braced(target.Driver);
    if (!target.Server.empty() && target.Server.front() == '/')
        out += ";Socket=" + Braced(target.Server);
    else
        out += ";Server=" + OdbcValue(target.Server) + (target.Port.empty() ? "" : ";Port=" + OdbcValue(target.Port));
    if (!target.Database.empty()) out += ";Database=" + Braced(target.Database);
    out += ";UID=" + Braced(target.User) + ";PWD=" + Braced(target.Password) + ";CHARSET=utf8mb4";
    return out;
}

// For a DSN, Server holds the data source's name and no Driver key is written. Braces are used
// only where a value needs them, since an unknown driver may not expect them, but the password
// always gets them. DSN Sales with user ann starts as DSN=Sales;UID=ann;PWD={.
std::string GenericString(const ConnectionTarget& target) {
    std::string out = target.Family == OdbcFamily::Dsn ? "DSN=" + OdbcValue(target.Server)
                                                        : "Driver=" + Braced(target.Driver) +
                                                              ";Server=" + OdbcValue(target.Server);
    if (!target.Database.empty()) out += ";Database=" + OdbcValue(target.Database);
    if (target.Trusted)
        out += ";Trusted_Connection=Yes";
    else
        out += ";UID=" + OdbcValue(target.User) + ";PWD=" + Braced(target.Password);
    return out;
}

// A blank setting means the default of 268435456 bytes, while an explicit 0 means no limit, so the
// two must stay distinct. The whole text has to be used up: "10MB" stops at the M and raises the
// error, as do a negative number and one too large for 64 bits.
std::int64_t ParseResultLimit(const std::string& text) {
    const std::string_view value = Trim(text, kWhitespace);
    if (value.empty()) return kDefaultMaxResultBytes;
    std::int64_t limit = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (ec != std::errc() || end != value.data() + value.size() || limit < 0)
        throw PelloraError(kErrorBadResultLimit, ServerSource("INIFile", "LoadSQLIni"),
                           "Parameter MaxResultBytes needs to be a whole number of bytes (0 for no limit). "
                           "Please check configuration settings for Pellora.");
    return limit;
}

}  // namespace

// Returns a copy of the first match, so a later duplicate of the key is ignored. A key present
// with an empty value is still found, unlike a missing one.
std::optional<std::string> FindConnectionKey(const ConnectionKeys& keys, std::string_view key) {
    for (const auto& [name, value] : keys)
        if (EqualsIgnoreCase(name, key)) return value;
    return std::nullopt;
}

// A blank Driver leaves the struct's default, sqlite, in place. A blank DataSource is kept empty,
// which MapConnection reads as "use the login's server".
ClientSettings ReadClientSettings(const INIFile& section, const InstallFolder& install) {
    ClientSettings settings;
    const std::string driver(Trim(section.GetSetting("Driver"), kWhitespace));
    if (!driver.empty()) settings.Driver = driver;
    settings.DataSource = std::string(Trim(section.GetSetting("DataSource"), kWhitespace));
    settings.MaxResultBytes = ParseResultLimit(section.GetSetting("MaxResultBytes"));
    settings.InstallRoot = install.Root();
    return settings;
}

ConnectionTarget::~ConnectionTarget() { WipeSecretBuffer(Password); }

ConnectionTarget MapConnection(const ConnectionLogin& login, const ClientSettings& settings) {
    ConnectionTarget target;
    const std::string& dataSource = !settings.DataSource.empty() ? settings.DataSource : login.Server;
    target.Trusted = login.Integrated;
    target.User = login.User;
    target.Password = login.Password;
    target.Database = login.Database;

    if (settings.Driver.empty() || EqualsIgnoreCase(settings.Driver, kSqliteDriver)) {
        target.Backend = BackendKind::Sqlite;
        if (dataSource.empty()) FailSetting("No SQLite database file is named (DataSource).");
        const std::filesystem::path file(dataSource);
        target.File = file.is_absolute() ? file : InstallFolder(settings.InstallRoot).Locate(dataSource);
        target.Database.clear();
        return target;
    }

    target.MaxResultBytes = settings.MaxResultBytes;
    if (EqualsIgnoreCase(settings.Driver, kPostgresDriver)) {
        target.Backend = BackendKind::Postgres;
        target.Driver = kPostgresDriver;
        target.Family = OdbcFamily::PostgreSQL;
        if (dataSource.empty()) FailSetting("No data source is named for PostgreSQL.");
        MapPostgresServer(dataSource, target);
        return target;
    }

    target.Backend = BackendKind::Odbc;
    target.Driver = settings.Driver;
    target.Family = FamilyOf(settings.Driver);
    if (dataSource.empty()) FailSetting("No data source is named for the ODBC driver.");
    if (target.Family == OdbcFamily::PostgreSQL) {
        MapPostgresServer(dataSource, target);
        return target;
    }
    target.Server = dataSource;
    // MariaDB: "host:port"; a socket path keeps its colons.
    const std::size_t colon = dataSource.rfind(':');
    if (target.Family == OdbcFamily::MariaDB && dataSource.front() != '/' && colon != std::string::npos &&
        colon + 1 < dataSource.size() &&
        dataSource.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        target.Server = dataSource.substr(0, colon);
        target.Port = dataSource.substr(colon + 1);
    }
    return target;
}

// At most seven pairs are added here, so the twelve reserved leave the caller room for five more
// before the vector has to grow.
ConnectionKeys LibpqConnectionKeywords(const ConnectionTarget& target) {
    ConnectionKeys keys;
    // Room for the caller's own keywords too: growing would leave copies of
    // the password behind in memory that is freed without being cleared.
    keys.reserve(12);
    keys.emplace_back("host", LibpqValue("data source", target.Server));
    if (!target.Port.empty()) keys.emplace_back("port", target.Port);
    keys.emplace_back("dbname", LibpqValue("database name", target.Database));
    // Integrated security is libpq's own login: the operating system user,
    // its password file or its Kerberos ticket.
    if (!target.Trusted) {
        // An empty user or password is left out rather than sent empty, so libpq falls back on its
        // own sources for it.
        if (!target.User.empty()) keys.emplace_back("user", LibpqValue("user name", target.User));
        if (!target.Password.empty()) keys.emplace_back("password", LibpqValue("password", target.Password));
    }
    keys.emplace_back("client_encoding", "UTF8");
    keys.emplace_back("application_name", "Pellora");
    return keys;
}

std::string OdbcConnectionString(const ConnectionTarget& target) {
    switch (target.Family) {
        case OdbcFamily::PostgreSQL: return PostgresString(target);
        case OdbcFamily::SqlServer:
        case OdbcFamily::FreeTds: return SqlServerString(target);
        case OdbcFamily::MariaDB: return MariaDbString(target);
        case OdbcFamily::Generic:
        case OdbcFamily::Dsn: break;
    }
    return GenericString(target);
}

}  // namespace pellora
