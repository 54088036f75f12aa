// `pellora setup-db`: installs an SQL section's binding into its database
// in one transaction. With Outbox=1 that is the outbox table and procedure
// (install/sp_sendPLR_outbox_postgresql.sql) and the daemon role granted to
// the section's login; on PostgreSQL without it, the extension with the
// section's name, the daemon's address and the section's key set for that
// database, so that sp_sendPLR reaches this daemon as it is.
#pragma once

#include "common/InstallFolder.h"
#include "config/setup/ProcedureSetup.h"

#include <string>

namespace pellora::config {

inline constexpr const char* kOutboxScript = "sp_sendPLR_outbox_postgresql.sql";
inline constexpr const char* kOutboxServerRole = "pellora_outbox_server";

struct DatabaseSetupResult {
    std::string Database;
    bool Outbox = false;
    bool KeyStored = false;  // a new key was made and written into the section
};

// `database` empty: the section's OutboxDatabase. Raises SetupError (nothing
// committed), or PelloraError for a section that cannot be read.
DatabaseSetupResult SetupDatabase(const InstallFolder& home, const std::string& section, std::string database);

// The daemon's address as a database reaches it, from the ADMIN section:
// http(s)://127.0.0.1:<ApiPort>; empty when it listens on a socket only.
std::string DaemonUrl(const InstallFolder& home);

}  // namespace pellora::config
