/*
 * Finds SQL instances from local configuration files and the ODBC driver manager, without
 * connecting to any server. ListPostgresClusters walks two folder levels, parses each cluster's
 * settings with ReadConf and ConfValue, and builds a DataSource from socket folder and port.
 * ListOdbcDataSources turns data source names into the same structure. MergeInstances joins such
 * lists, so the order they are passed in decides which entry of a name survives. Folders and files
 * that cannot be read shorten a list instead of raising.
 */
#include "config/setup/SqlInstances.h"

#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/query/ConnectionString.h"
#include "server/query/LibOdbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

namespace pellora::config {
namespace {

constexpr const char* kDefaultSocketFolder = "/var/run/postgresql";
constexpr const char* kDefaultPort = "5432";

// A value of postgresql.conf: a quoted one with '' for a quote, or a bare word.
std::string ConfValue(std::string_view rest) {
    // `rest` begins right after the setting's name and the equals sign is optional, so " = 5433 #
    // main" and " 5433" both give "5433". A quoted value runs to its closing quote, which keeps a
    // "#" or a blank inside it.
    rest = Trim(rest, kWhitespace);
    if (!rest.empty() && rest.front() == '=') rest = Trim(rest.substr(1), kWhitespace);
    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] != '\'') {
                value += rest[i];
            } else if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                // The extra step over the second quote keeps it from being taken as the closing
                // one: 'it''s' gives it's.
                value += '\'';
                ++i;
            } else {
                break;
            }
        }
        return value;
    }
    const std::size_t end = rest.find_first_of(" \t#");
    return std::string(rest.substr(0, end));
}

// The settings of a postgresql.conf (names in lower case), the last one winning.
std::map<std::string, std::string> ReadConf(const std::filesystem::path& file) {
    std::map<std::string, std::string> settings;
    std::error_code error;
    // A missing file reports through `error`; like an oversized one it gives an empty map, so the
    // caller's defaults apply.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kMaxClusterConfBytes) return settings;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = Trim(line, kWhitespace);
        if (text.empty() || text.front() == '#') continue;
        const std::size_t end = text.find_first_of(" \t=");
        if (end == std::string_view::npos) continue;
        settings[LowerText(text.substr(0, end))] = ConfValue(text.substr(end));
    }
    return settings;
}

std::string FirstSocketFolder(const std::string& folders) {
    for (const std::string& folder : SplitText(folders, ',')) {
        const std::string_view trimmed = Trim(folder, kWhitespace);
        // A folder starting with "@" is an abstract socket, which libpq's host cannot name.
        if (!trimmed.empty() && trimmed.front() == '/') return std::string(trimmed);
    }
    return kDefaultSocketFolder;
}

// Sorted as text, not as numbers: a version folder "10" comes before "9.6". A folder that cannot
// be opened yields no entries.
std::vector<std::filesystem::path> SortedFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error)) folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    return folders;
}

struct EnvironmentHandle {
    void operator()(SQLHENV environment) const { Odbc().SQLFreeHandle(SQL_HANDLE_ENV, environment); }
};

}  // namespace

std::vector<SqlInstance> ListPostgresClusters(const std::filesystem::path& root) {
    std::vector<SqlInstance> clusters;
    for (const std::filesystem::path& version : SortedFolders(root)) {
        for (const std::filesystem::path& cluster : SortedFolders(version)) {
            const std::filesystem::path conf = cluster / "postgresql.conf";
            std::error_code error;
            if (!std::filesystem::is_regular_file(conf, error)) continue;
            std::map<std::string, std::string> settings = ReadConf(conf);
            // operator[] adds an empty entry for an absent setting, so absent and empty both
            // select the default. The references survive the later lookups because std::map does
            // not move its elements when it grows.
            const std::string& named = settings["cluster_name"];
            const std::string& port = settings["port"];
            clusters.push_back({named.empty() ? version.filename().string() + "/" + cluster.filename().string() : named,
                                kPostgresDriver,
                                FirstSocketFolder(settings["unix_socket_directories"]) + ":" +
                                    (port.empty() ? std::string(kDefaultPort) : port)});
        }
    }
    return clusters;
}

std::vector<SqlInstance> ListOdbcDataSources() {
    std::vector<SqlInstance> sources;
    SQLHENV raw = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(Odbc().SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw))) return sources;
    const std::unique_ptr<void, EnvironmentHandle> environment(raw);
    // ODBC wants the version declared on the environment before SQLDataSources may use it.
    Odbc().SQLSetEnvAttr(raw, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
    SQLCHAR description[256];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT descriptionLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    // Ends at SQL_NO_DATA or an error. A description too long for its buffer comes back as success
    // with information, which SQL_SUCCEEDED accepts, so that entry is kept.
    while (SQL_SUCCEEDED(Odbc().SQLDataSources(raw, direction, name, sizeof name, &nameLength, description,
                                        sizeof description, &descriptionLength))) {
        direction = SQL_FETCH_NEXT;
        const std::string dsn(reinterpret_cast<const char*>(name));
        if (!dsn.empty()) sources.push_back({dsn, "DSN", dsn});
    }
    return sources;
}

std::vector<SqlInstance> MergeInstances(const std::vector<std::vector<SqlInstance>>& lists) {
    // Each instance is compared with those already merged, so duplicates within one list go too:
    // "Sales" followed by "SALES" keeps "Sales" with its own driver and data source.
    std::vector<SqlInstance> merged;
    for (const std::vector<SqlInstance>& list : lists)
        for (const SqlInstance& instance : list)
            if (std::none_of(merged.begin(), merged.end(),
                             [&](const SqlInstance& seen) { return EqualsIgnoreCase(seen.Name, instance.Name); }))
                merged.push_back(instance);
    return merged;
}

bool IsPostgresDriver(const std::string& driver) {
    // Only the driver's text is looked at: "PostgreSQL Unicode" passes the second test and
    // "psqlodbcw.so" the third, while "DSN" passes none, whatever its data source leads to.
    return EqualsIgnoreCase(driver, kPostgresDriver) || ContainsIgnoreCase(driver, "postgres") ||
           ContainsIgnoreCase(driver, "psqlodbc");
}

}  // namespace pellora::config
