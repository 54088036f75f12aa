/*
 * Installs what one SQL section needs in its database, by one of two routes. SetupDatabase reads
 * the section, then either hands it to InstallOutboxBinding, which runs the dialect's outbox
 * script, or fills in SetupChoices for InstallProcedure and stores a key that was made there.
 * OutboxScriptStatements first cuts an outbox script into statements; PostgreSQL and SQL Server
 * run them in one transaction that is rolled back on failure, while MariaDB runs them one by one.
 * A failed script is reported as SetupError, or as PartialSetupError once a MariaDB statement has
 * taken effect.
 */
#include "config/setup/DatabaseSetup.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/query/SqlDialect.h"
#include "server/settings/INIFile.h"

#include <fstream>
#include <iterator>

namespace pellora::config {
namespace {

constexpr const char* kSetupTitle = "Setup Error";
constexpr int kDefaultApiPort = 8625;

// The section's name doubles as the server name. Only the exact ConnectionType "Trusted" selects
// the integrated login; with any other value the SQL user and password count.
SetupTarget SectionTarget(const INIFile& settings, const std::string& section) {
    SetupTarget target;
    target.Driver = settings.GetSetting("Driver");
    target.DataSource = settings.GetSetting("DataSource");
    target.Server = section;
    target.Trusted = settings.GetSetting("ConnectionType") == "Trusted";
    target.User = settings.GetSetting("SqlUsername");
    target.Password = settings.GetSetting("SqlPassword");
    return target;
}

std::string ReadOutboxScript(const InstallFolder& home, const char* name) {
    const std::optional<std::filesystem::path> file = home.Find(name);
    if (!file)
        throw SetupError(kSetupTitle, std::string("The script ") + name + " is missing from " + home.Root().string() +
                                          ".");
    std::ifstream in(*file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Steps through all results, because a batch may report the error of a later statement only when
// its result is reached.
void RunThrough(SqlConnection& connection, const std::string& sql) {
    std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
    while (batch->HasResult()) batch->NextResult();
}

// Prefers the Description of a PelloraError to its what(), so that the text can be set below a
// message of the setup's own.
std::string Described(const std::exception& error) {
    const auto* pellora = dynamic_cast<const PelloraError*>(&error);
    return pellora ? pellora->Description() : std::string(error.what());
}

bool BlankOrComment(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos) return true;
        if (text.compare(at, 2, "--") != 0) return false;
        at = text.find('\n', at);
    }
    return true;
}

// The rights the daemon's claims and answers need, tried on no row.
void CheckMariaDbServer(SqlConnection& connection, const SetupTarget& target, const std::string& database) {
    try {
        for (const char* statement : {"SELECT id FROM pellora_outbox WHERE 1 = 0",
                                      "UPDATE pellora_outbox SET claimed_by = NULL WHERE 1 = 0",
                                      "DELETE FROM pellora_outbox WHERE 1 = 0"})
            RunThrough(connection, statement);
    } catch (const std::exception& error) {
        throw PartialSetupError("SQL Error", "The outbox and sp_sendPLR are installed, but the login of the section "
                                             "cannot serve them: " + Described(error) +
                                             "\r\nGrant it SELECT, UPDATE, DELETE ON " + QuoteMariaDbName(database) +
                                             ".pellora_outbox (its user is " + target.User + ").");
    }
}

// MariaDB commits each CREATE itself; the script keeps what is there when run again.
void InstallMariaDbOutbox(SqlConnection& connection, const SetupTarget& target, const std::string& database,
                          const std::string& script) {
    // Tells the two failures apart: when the first statement fails nothing was made and a plain
    // SetupError is right; after one success the caller must learn that part of the binding stays.
    bool changed = false;
    try {
        for (const std::string& statement : OutboxScriptStatements(SqlDialect::MariaDB, script)) {
            // Run, not read through: MariaDB's driver (3.1) crashes looking
            // for a further result after CREATE PROCEDURE, and DDL has none.
            connection.Execute(statement);
            changed = true;
        }
    } catch (const std::exception& error) {
        const std::string text = std::string(kCreateFailure) + "\r\n" + Described(error);
        if (!changed) throw SetupError("SQL Error", text);
        throw PartialSetupError("SQL Error", text + "\r\nMariaDB commits each statement of the script: what was "
                                                    "made before this one stays, and running the setup again "
                                                    "completes it.");
    }
    // Stands outside the try block, so that its PartialSetupError keeps its own text and is not
    // wrapped as a failed CREATE. A trusted login is not checked, since the setup itself is then
    // connected as the account that runs it.
    if (!target.Trusted) CheckMariaDbServer(connection, target, database);
}

// Makes the section's login a member of the server role, quoted for the dialect. It must run after
// the script's statements and in their transaction, so that a failed grant also undoes the tables.
// MariaDB never gets here: its login is checked instead.
std::string GrantServerRole(SqlDialect dialect, const SetupTarget& target) {
    if (dialect == SqlDialect::SqlServer)
        return std::string("ALTER ROLE ") + kOutboxServerRole + " ADD MEMBER " + QuoteName(dialect, target.User);
    return std::string("GRANT ") + kOutboxServerRole + " TO " + QuotePostgresName(target.User);
}

void InstallInOneTransaction(SqlConnection& connection, const SetupTarget& target, const std::string& script) {
    const SqlDialect dialect = connection.Dialect();
    try {
        connection.BeginTransaction();
        for (const std::string& statement : OutboxScriptStatements(dialect, script)) RunThrough(connection, statement);
        // An integrated login is the daemon's own account, whose role name the setup cannot know.
        if (!target.Trusted) RunThrough(connection, GrantServerRole(dialect, target));
        connection.Commit();
    } catch (const std::exception& error) {
        // The rollback may fail too, for example when the connection is lost; its error is dropped
        // so that the first one reaches the user.
        try {
            connection.Rollback();
        } catch (const std::exception&) {
            // The failure already reported is the one that matters.
        }
        throw SetupError("SQL Error", std::string(kCreateFailure) + "\r\n" + Described(error));
    }
}

// Cuts a script into statements line by line. `ends` says whether a line closes a statement and
// may shorten that line to what still belongs to it; `skipped` drops lines meant for the client
// program alone. Kept lines are joined with "\n", whatever line ends the file has.
std::vector<std::string> SplitAtLines(const std::string& script, bool (*ends)(std::string& line),
                                      bool (*skipped)(const std::string& line)) {
    std::vector<std::string> statements;
    std::string current;
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Must come before `ends`: the line "DELIMITER //" itself ends in "//" and would otherwise
        // close a statement.
        if (skipped(line)) continue;
        const bool last = ends(line);
        // A closing line adds its remainder, if it has one: "END //" leaves "END ", while a lone
        // "//" or "GO" leaves nothing. Blank lines inside a statement are kept.
        if (!last || !line.empty()) current += line + "\n";
        if (!last) continue;
        if (!BlankOrComment(current)) statements.push_back(current);
        current.clear();
    }
    // Text after the last terminator is a statement too, so a script need not end with GO or "//".
    if (!BlankOrComment(current)) statements.push_back(current);
    return statements;
}

}  // namespace

const char* OutboxScriptName(SqlDialect dialect) {
    switch (dialect) {
        case SqlDialect::PostgreSQL: return "sp_sendPLR_outbox_postgresql.sql";
        case SqlDialect::MariaDB: return "sp_sendPLR_outbox_mariadb.sql";
        case SqlDialect::SqlServer: return "sp_sendPLR_outbox_sqlserver.sql";
        case SqlDialect::SQLite: break;
    }
    // SQLite ends here; InstallOutboxBinding turns the nullptr into an error before it reads or
    // changes anything.
    return nullptr;
}

std::vector<std::string> OutboxScriptStatements(SqlDialect dialect, const std::string& script) {
    if (dialect == SqlDialect::SqlServer)
        return SplitAtLines(
            script,
            [](std::string& line) {
                // GO counts only when alone on its line, in either case and with blanks around it:
                // "  go " ends a batch, "GO 5" does not.
                if (!EqualsIgnoreCase(Trim(line, " \t"), "GO")) return false;
                line.clear();
                return true;
            },
            [](const std::string&) { return false; });
    if (dialect == SqlDialect::MariaDB)
        return SplitAtLines(
            script,
            [](std::string& line) {
                const std::size_t end = line.find_last_not_of(" \t");
                // The test `end < 1` keeps `end - 1` from wrapping around on a line with a single
                // character. For "END //" `end` is 5, and the compare starts at 4.
                if (end == std::string::npos || end < 1 || line.compare(end - 1, 2, "//") != 0) return false;
                line.erase(end - 1);
                return true;
            },
            [](const std::string& line) { return StartsWithIgnoreCase(line, "DELIMITER "); });
    return {script};
}

// The order matters: the dialect is known only once connected, and the script is read before the
// database is switched, so a server without an outbox script or a missing file stops the setup
// while nothing has changed.
void InstallOutboxBinding(const InstallFolder& home, const SetupTarget& target, const std::string& database) {
    std::unique_ptr<SqlConnection> connection = ConnectToInstance(target);
    const SqlDialect dialect = connection->Dialect();
    const char* name = OutboxScriptName(dialect);
    if (!name)
        throw SetupError(kSetupTitle, "An outbox can be installed on PostgreSQL, MariaDB and SQL Server; this "
                                      "server is " + connection->DbmsName() + ".");
    const std::string script = ReadOutboxScript(home, name);
    try {
        // USE on MariaDB: its driver's catalog attribute fails now and then
        // with no message for a database made a moment before.
        if (dialect == SqlDialect::MariaDB)
            connection->Execute("USE " + QuoteMariaDbName(database));
        else
            connection->SetDefaultDatabase(database);
    } catch (const std::exception& error) {
        throw SetupError("SQL Error", SwitchDatabaseFailure(database) + "\r\n" + error.what());
    }
    if (dialect == SqlDialect::MariaDB)
        InstallMariaDbOutbox(*connection, target, database, script);
    else
        InstallInOneTransaction(*connection, target, script);
}

std::string DaemonUrl(const InstallFolder& home) {
    INIFile admin(home);
    admin.LoadAdminIni();
    const std::string port = admin.GetSetting("ApiPort");
    if (port == "0" || (port.empty() && !admin.GetSetting("ApiSocket").empty())) return {};
    const bool tls = !admin.GetSetting("ApiCertificate").empty();
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           (port.empty() ? std::to_string(kDefaultApiPort) : port);
}

DatabaseSetupResult SetupDatabase(const InstallFolder& home, const std::string& section, std::string database) {
    INIFile settings(home);
    settings.LoadSQLIni(section);
    if (database.empty()) database = settings.GetSetting("OutboxDatabase");
    if (database.empty())
        throw SetupError(kSetupTitle, "Name the database with --database: SQL section " + section +
                                          " has no OutboxDatabase.");
    const SetupTarget target = SectionTarget(settings, section);
    // Only the exact value "1" chooses the outbox route, which needs no API key and so returns
    // with KeyStored false.
    DatabaseSetupResult result{database, settings.GetSetting("Outbox") == "1", false};
    if (result.Outbox) {
        InstallOutboxBinding(home, target, database);
        return result;
    }
    SetupChoices choices;
    choices.Database = database;
    choices.ApiKey = settings.GetSetting("ApiKey");
    choices.InstallRoot = home.Root();
    choices.SqlServerName = section;
    choices.DaemonUrl = DaemonUrl(home);
    const std::string key = InstallProcedure(target, choices);
    // Reached only after InstallProcedure has committed, so a key is not stored for a setup that
    // was rolled back. A key already in the section is left alone, and SQL Server returns an empty
    // one when the section has none, which must not be written.
    if (choices.ApiKey.empty() && !key.empty()) {
        StoreSetting(home, "SQL:" + section, "ApiKey", key);
        result.KeyStored = true;
    }
    return result;
}

}  // namespace pellora::config
