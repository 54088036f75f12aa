// `pellora setup-db`: installs an SQL section's binding into its database.
// With Outbox=1 that is the outbox table and procedure of the database's
// dialect (install/sp_sendPLR_outbox_*.sql): on PostgreSQL and SQL Server in
// one transaction, with the daemon role granted to the section's login; on
// MariaDB statement by statement, as its DDL commits itself, then a check
// that the login can serve the table. On PostgreSQL without Outbox=1, the
// extension with the section's name, the daemon's address and the section's
// key set for that database, so that sp_sendPLR reaches this daemon as it is.
#pragma once

#include "common/InstallFolder.h"
#include "config/setup/ProcedureSetup.h"

#include <string>
#include <vector>

namespace pellora::config {

inline constexpr const char* kOutboxServerRole = "pellora_outbox_server";

// The outbox script of `dialect` in the installation folder; nullptr when it has none.
const char* OutboxScriptName(SqlDialect dialect);

// The statements that `script` (the dialect's outbox script) is run as, in
// order: PostgreSQL's whole, SQL Server's batch by batch (GO lines), MariaDB's
// as the mariadb client reads it after "DELIMITER //".
std::vector<std::string> OutboxScriptStatements(SqlDialect dialect, const std::string& script);

// A failure after part of the binding was made: MariaDB commits each
// statement of its script. Running the setup again completes it.
class PartialSetupError : public SetupError {
public:
    using SetupError::SetupError;
};

struct DatabaseSetupResult {
    std::string Database;
    bool Outbox = false;
    bool KeyStored = false;  // a new key was made and written into the section
};

// The outbox table and procedure of the dialect `target` reaches, installed
// into `database` from the scripts of `home`. Raises SetupError (nothing
// committed) or PartialSetupError (MariaDB: what was made stays).
void InstallOutboxBinding(const InstallFolder& home, const SetupTarget& target, const std::string& database);

// `database` empty: the section's OutboxDatabase. Raises SetupError (nothing
// committed), or PelloraError for a section that cannot be read.
DatabaseSetupResult SetupDatabase(const InstallFolder& home, const std::string& section, std::string database);

// The daemon's address as a database reaches it, from the ADMIN section:
// http(s)://127.0.0.1:<ApiPort>; empty when it listens on a socket only.
std::string DaemonUrl(const InstallFolder& home);

}  // namespace pellora::config
