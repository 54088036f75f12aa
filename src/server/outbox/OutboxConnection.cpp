/*
 * Chooses and opens the outbox connection for an SQL section. The section's settings become a
 * connection target, and the target's backend decides between the libpq implementation and the
 * ODBC one. The same test of the target serves DriverMayServeOutbox, which judges a driver name
 * without connecting. The file also builds the Message-ID part that both the database and the row
 * determine.
 */
#include "server/outbox/OutboxConnection.h"

#include "common/Error.h"
#include "common/HexText.h"
#include "common/TextCase.h"
#include "server/outbox/OdbcOutboxConnection.h"
#include "server/outbox/PgOutboxConnection.h"
#include "server/query/ConnectionString.h"
#include "server/settings/INIFile.h"

namespace pellora {
namespace {

std::string Source(const char* procedure) { return ServerSource("Outbox", procedure); }

ConnectionLogin SectionLogin(const INIFile& settings, const std::string& section) {
    // Only the exact text "Trusted" selects the integrated login; any other value, or none, uses
    // the section's user name and password.
    if (settings.GetSetting("ConnectionType") == "Trusted") return IntegratedLogin(section);
    return SqlLogin(section, settings.GetSetting("SqlUsername"), settings.GetSetting("SqlPassword"));
}

// PostgreSQL through ODBC has no outbox of its own: the libpq one serves it.
bool ServesOutbox(const ConnectionTarget& target) {
    return target.Backend == BackendKind::Postgres ||
           (target.Backend == BackendKind::Odbc && target.Family != OdbcFamily::PostgreSQL);
}

}  // namespace

bool DriverMayServeOutbox(const std::string& driver) {
    if (driver.empty() || EqualsIgnoreCase(driver, kSqliteDriver)) return false;
    // A trial run of the mapping: the data source and login are fillers, since only the resulting
    // backend and family are looked at.
    ClientSettings settings;
    settings.Driver = driver;
    settings.DataSource = "outbox";
    try {
        return ServesOutbox(MapConnection(SqlLogin("outbox", "outbox", ""), settings));
    } catch (const PelloraError&) {
        return false;  // a driver the section cannot use at all
    }
}

std::unique_ptr<OutboxConnection> OpenOutboxConnection(const InstallFolder& home, const std::string& section) {
    INIFile settings(home);
    settings.LoadSQLIni(section);
    const ClientSettings client = ReadClientSettings(settings, home);
    ConnectionTarget target = MapConnection(SectionLogin(settings, section), client);
    if (!ServesOutbox(target))
        throw PelloraError(kErrorOutboxSection, Source("Connect"),
                           "The outbox of SQL section " + section + " needs Driver=" + kPostgresDriver +
                               " or an ODBC driver for MariaDB, MySQL or SQL Server, not " +
                               client.Driver + ".");
    const std::string database = settings.GetSetting("OutboxDatabase");
    // Replaces the database the mapping chose; when the setting is empty, the mapped one stays.
    if (!database.empty()) target.Database = database;
    // ServesOutbox let only two backends through, so what is not Postgres here is ODBC.
    if (target.Backend == BackendKind::Postgres) return std::make_unique<PgOutboxConnection>(target, section);
    return std::make_unique<OdbcOutboxConnection>(target, section);
}

std::string OutboxMessageIdLeft(const std::string& database, const std::string& created, std::int64_t id) {
    // Row 42 gives "pellora.outbox.", the hash, then ".42". Hashing the creation time as well
    // keeps row 42 of a recreated table from repeating an earlier ID, and the same row always
    // gives the same text.
    return "pellora.outbox." + NameHash(database + "\n" + created) + "." + std::to_string(id);
}

}  // namespace pellora
