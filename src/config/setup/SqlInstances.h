// The SQL instances the setup dialog offers: the local PostgreSQL clusters,
// the ODBC data sources unixODBC knows and the servers already configured,
// each with the Driver and DataSource a settings section needs to reach it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora::config {

struct SqlInstance {
    std::string Name;        // the section's name without "SQL:"
    std::string Driver;      // the section's Driver: "postgresql", "DSN" or an ODBC driver
    std::string DataSource;  // the section's DataSource: "socket folder:port" or a data source name
};

// A postgresql.conf larger than this is not a cluster's (skipped).
inline constexpr std::uintmax_t kMaxClusterConfBytes = 1024 * 1024;

// Every <root>/<version>/<cluster>/postgresql.conf, as Debian's
// postgresql-common lays clusters out, in name order. Named by cluster_name
// (what the extension reports), else "<version>/<cluster>"; reached through
// libpq on the first socket folder (default /var/run/postgresql) and the
// port (default 5432). A missing root lists none.
std::vector<SqlInstance> ListPostgresClusters(const std::filesystem::path& root = "/etc/postgresql");

// The system and user data sources of unixODBC, each as Driver=DSN. None
// when the driver manager cannot be asked.
std::vector<SqlInstance> ListOdbcDataSources();

// The lists in order, an instance dropped when one of the same name (any
// case) came before it.
std::vector<SqlInstance> MergeInstances(const std::vector<std::vector<SqlInstance>>& lists);

// True for a Driver that reaches PostgreSQL: libpq, or an ODBC driver whose
// name says PostgreSQL.
bool IsPostgresDriver(const std::string& driver);

}  // namespace pellora::config
