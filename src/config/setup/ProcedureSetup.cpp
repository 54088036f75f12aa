/*
 * Installs sp_sendPLR into a database, as a script on SQL Server and as the extension "pellora" on
 * PostgreSQL. InstallProcedure connects, switches the database, opens a transaction, and lets
 * InstallSqlServer or InstallPostgres run statements that separate functions build as plain text
 * without a connection. Step wraps the work so that each failure carries the message of its stage
 * and arrives as SetupError, on which InstallProcedure rolls back. ListDatabases and ReviewFile
 * change nothing: one reads the database names, the other finds the script file that an
 * installation would use.
 */
#include "config/setup/ProcedureSetup.h"

#include "config/setup/ApiKeyGenerator.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/TextCase.h"
#include "common/WipeSecret.h"
#include "server/query/ConnectionLogin.h"
#include "server/query/ConnectionString.h"
#include "server/query/SqlDialect.h"


#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pellora::config {

const char* const kExistsFailure =
    "Could not determine if the stored procedure already exists in the database. The account you use to connect "
    "to the database may have insufficient permissions.";
const char* const kCreateFailure =
    "Could not create sp_sendPLR procedure. The account you use to connect to the database may have insufficient "
    "permissions.";
const char* const kGrantFailure =
    "Could not grant access to this procedure to role PUBLIC. The account you use to connect to the database may "
    "have insufficient permissions.";

namespace {

constexpr const char* kSqlErrorTitle = "SQL Error";
// The rows of the database list and the existence tests stay small.
constexpr std::int64_t kListBytes = 16 * 1024 * 1024;

std::string DescriptionOf(const std::exception& error) {
    if (const auto* pellora = dynamic_cast<const PelloraError*>(&error)) return pellora->Description();
    return error.what();
}

// Runs one step; a failure becomes the step's message, CR LF and the description.
template <typename Work>
auto Step(const std::string& message, Work work) {
    // `return work()` also serves work that returns nothing. A SetupError passes unchanged, since
    // it already carries its message; wrapping it again would put a second title text in front of
    // it.
    try {
        return work();
    } catch (const SetupError&) {
        throw;
    } catch (const std::exception& error) {
        throw SetupError(kSqlErrorTitle, message + "\r\n" + DescriptionOf(error));
    }
}

// Reads to the last result, as a batch can fail in a statement after its first; stopping early
// could let the setup commit without having seen that error.
void RunThrough(SqlConnection& connection, const std::string& sql) {
    std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
    while (batch->HasResult()) batch->NextResult();
}

// The value is copied into a string of its own because the rows end with this function. No row or
// no column gives an empty string, which ProcedureExists takes as "not there".
std::string FirstValue(SqlConnection& connection, const std::string& sql) {
    ResultBudget budget(kListBytes);
    const RowSet rows = QueryRowSet(connection, sql, budget);
    if (rows.RowCount() == 0 || rows.ColumnCount() == 0) return {};
    return std::string(rows.At(0, 0).Value);
}

// Counts instead of selecting the name, so that a missing object still gives a row. The dialects
// differ in what is looked for: the extension on PostgreSQL, the procedure itself on SQL Server.
bool ProcedureExists(SqlConnection& connection, SqlDialect dialect) {
    const std::string sql = dialect == SqlDialect::PostgreSQL
                                ? "select count(*) from pg_extension where extname = 'pellora'"
                                : "select count(*) from sysobjects where xtype='P' and name='sp_sendPLR'";
    return FirstValue(connection, sql) == "1";
}

// The existence test decides between CREATE and ALTER, so it comes before the statements are
// built. The procedure text and the grant go out as separate batches: SQL Server wants CREATE
// PROCEDURE first in its batch and would take a grant after it as part of the body.
void InstallSqlServer(SqlConnection& connection, const SetupChoices& choices) {
    const bool exists = Step(kExistsFailure, [&] { return ProcedureExists(connection, SqlDialect::SqlServer); });
    const std::string script = ReadProcedureScript(choices.InstallRoot);
    const std::vector<std::string> statements =
        SqlServerStatements(script, exists, choices.AllowTempTables, choices.Access);
    Step(kCreateFailure, [&] { RunThrough(connection, statements.front()); });
    // There is a second statement only for public access. Without this test, front() and back()
    // would be the same and the script would run twice.
    if (statements.size() > 1) Step(kGrantFailure, [&] { RunThrough(connection, statements.back()); });
}

// Relies on the order of PostgresStatements: the last one sets the rights on the function and is
// reported with kGrantFailure, all before it with kCreateFailure. The extension must exist before
// its function can be granted or pellora_set_api_key called.
void InstallPostgres(SqlConnection& connection, const SetupChoices& choices, const std::string& key) {
    const bool exists = Step(kExistsFailure, [&] { return ProcedureExists(connection, SqlDialect::PostgreSQL); });
    const std::vector<std::string> statements =
        PostgresStatements(exists, choices.Database, choices.AllowTempTables, choices.Access);
    Step(kCreateFailure, [&] {
        // `i + 1 < size` leaves out the last statement and, unlike `size - 1`, cannot wrap around
        // on an empty list.
        for (std::size_t i = 0; i + 1 < statements.size(); ++i) RunThrough(connection, statements[i]);
        for (const std::string& statement :
             PostgresBindingStatements(choices.Database, choices.SqlServerName, choices.DaemonUrl))
            RunThrough(connection, statement);
    });
    Step(kGrantFailure, [&] { RunThrough(connection, statements.back()); });
    // Last: the key file is written at once, outside the transaction, so
    // nothing that could still fail comes after it but the commit.
    Step(kCreateFailure, [&] { connection.CallFunction("pellora_set_api_key", {key}); });
}

// Only the first match changes, so later mentions of the same words in the script keep their text.
// Without a match the text comes back as it was.
std::string ReplaceFirstIgnoreCase(std::string text, std::string_view find, std::string_view replacement) {
    const std::size_t at = FindIgnoreCase(text, find);
    if (at != std::string::npos) text.replace(at, find.size(), replacement);
    return text;
}

// Takes what stands between the first two quotes of the default_version line: "default_version =
// '1.2'" gives "1.2". A file that cannot be opened, or has no such line with two quotes, gives an
// empty string, and ReviewFile moves on to the next folder.
std::string ReadDefaultVersion(const std::filesystem::path& control) {
    std::ifstream in(control);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("default_version", 0) != 0) continue;
        const std::size_t open = line.find('\'');
        const std::size_t close = line.find('\'', open + 1);
        if (open != std::string::npos && close != std::string::npos) return line.substr(open + 1, close - open - 1);
    }
    return {};
}

}  // namespace

// Clears the password before its memory is released, on every way out of the setup, including
// exceptions.
SetupTarget::~SetupTarget() { WipeSecretBuffer(Password); }

std::string ConnectionFailureText(const std::string& description) {
    return "Could not open connection. Please make sure that the SQL server name is spelled correctly and that the "
           "account you use to connect has sufficient permissions.\r\n" +
           description;
}

std::string SwitchDatabaseFailure(const std::string& database) {
    return "Could not switch the database context to " + database +
           ". The account you use to connect to the database may have insufficient permissions.";
}

// Everything from building the login to opening the connection is inside the try block, so a bad
// driver setting and a refused login both reach the user as the same kind of SetupError. The
// caller owns the open connection, which still stands in the login's default database.
std::unique_ptr<SqlConnection> ConnectToInstance(const SetupTarget& target) {
    try {
        const ConnectionLogin login = target.Trusted ? IntegratedLogin(target.Server)
                                                     : SqlLogin(target.Server, target.User, target.Password);
        ClientSettings settings;
        settings.Driver = target.Driver;
        settings.DataSource = target.DataSource;
        std::unique_ptr<SqlConnection> connection = CreateConnection(MapConnection(login, settings));
        connection->Open({kConnectionTimeoutSeconds, kCommandTimeoutSeconds});
        return connection;
    } catch (const std::exception& error) {
        throw SetupError("Connection Error", ConnectionFailureText(DescriptionOf(error)));
    }
}

std::vector<std::string> ListDatabases(const SetupTarget& target) {
    std::unique_ptr<SqlConnection> connection = ConnectToInstance(target);
    // Begins after ConnectToInstance, whose SetupError already has the connection text and would
    // get it twice in here.
    try {
        ResultBudget budget(kListBytes);
        const RowSet rows = QueryRowSet(*connection, DatabaseListStatement(connection->Dialect()), budget);
        std::vector<std::string> names;
        for (std::size_t row = 0; row < rows.RowCount(); ++row) names.emplace_back(rows.At(row, 0).Value);
        return names;
    } catch (const std::exception& error) {
        throw SetupError("Connection Error", ConnectionFailureText(DescriptionOf(error)));
    }
}

// Returns the key now in use: the one in `choices`, or on PostgreSQL a new one if that was empty.
// A caller must keep a new key, since nothing here writes it to the settings. SQL Server does not
// use a key and gets back what was passed in.
std::string InstallProcedure(const SetupTarget& target, const SetupChoices& choices) {
    std::unique_ptr<SqlConnection> connection = ConnectToInstance(target);
    const SqlDialect dialect = connection->Dialect();
    if (dialect == SqlDialect::MariaDB || dialect == SqlDialect::SQLite)
        throw SetupError(kSqlErrorTitle, std::string(kCreateFailure) + "\r\nsp_sendPLR cannot be installed into " +
                                             connection->DbmsName() + " from here.");
    // A PostgreSQL session cannot change its database, so the switch opens
    // a new one there; it comes before the transaction on every server.
    Step(SwitchDatabaseFailure(choices.Database), [&] {
        connection->SetDefaultDatabase(choices.Database);
        connection->BeginTransaction();
    });
    std::string key = choices.ApiKey;
    try {
        if (dialect == SqlDialect::PostgreSQL) {
            // Made before InstallPostgres starts, so a failing random source stops the setup
            // before the extension is touched.
            if (key.empty()) key = Step(kCreateFailure, [] { return NewApiKey(); });
            InstallPostgres(*connection, choices, key);
        } else {
            InstallSqlServer(*connection, choices);
        }
        Step(kCreateFailure, [&] { connection->Commit(); });
    } catch (const SetupError&) {
        // The key is cleared on failure, as it will not be returned. Step and ReadProcedureScript
        // raise SetupError, which is why this one handler covers the stages above, the commit
        // included.
        WipeSecretBuffer(key);
        try {
            connection->Rollback();
        } catch (const std::exception&) {
            // The failure already reported is the one that matters.
        }
        throw;
    }
    return key;
}

// Works on its own copy of the script. With an existing procedure the first "CREATE PROCEDURE"
// becomes "ALTER PROCEDURE", which keeps the permissions already granted on it, as dropping and
// creating it again would not.
std::string AdaptSqlServerScript(std::string script, bool procedureExists, bool allowTempTables) {
    if (procedureExists) script = ReplaceFirstIgnoreCase(std::move(script), "CREATE PROCEDURE", "ALTER PROCEDURE");
    if (allowTempTables) {
        ReplaceAllIgnoreCase(script, "--sqlstart", "/* --sqlstart");
        ReplaceAllIgnoreCase(script, "--sqlend", "--sqlend */");
    }
    return script;
}

// The script is always first and the grant, if any, last; InstallSqlServer picks them by these
// positions.
std::vector<std::string> SqlServerStatements(const std::string& script, bool procedureExists, bool allowTempTables,
                                             AccessType access) {
    std::vector<std::string> statements{AdaptSqlServerScript(script, procedureExists, allowTempTables)};
    if (access == AccessType::Public) statements.emplace_back("GRANT EXECUTE ON sp_sendPLR to PUBLIC");
    return statements;
}

// Always three statements, with the one on access last, as InstallPostgres expects. Both choices
// are written out, "on" or "off" and GRANT or REVOKE, so running the setup again replaces what an
// earlier run had set. PostgreSQL applies ALTER DATABASE ... SET to sessions that start later, not
// to those already open.
std::vector<std::string> PostgresStatements(bool extensionExists, const std::string& database, bool allowTempTables,
                                            AccessType access) {
    return {extensionExists ? "ALTER EXTENSION pellora UPDATE" : "CREATE EXTENSION pellora",
            "ALTER DATABASE " + QuotePostgresName(database) + " SET pellora.allow_temp_tables = " +
                (allowTempTables ? "on" : "off"),
            // Functions are open to PUBLIC from their creation on.
            access == AccessType::Public ? "GRANT EXECUTE ON FUNCTION sp_sendplr TO PUBLIC"
                                         : "REVOKE EXECUTE ON FUNCTION sp_sendplr FROM PUBLIC"};
}

// An empty value gives no statement, so a setting made earlier stays in the database; a daemon
// without a TCP address thus yields only pellora.sql_server. The names are fixed text here, while
// the values go through PostgresTextLiteral.
std::vector<std::string> PostgresBindingStatements(const std::string& database, const std::string& sqlServerName,
                                                   const std::string& daemonUrl) {
    std::vector<std::string> statements;
    const std::pair<const char*, const std::string*> settings[] = {{"pellora.sql_server", &sqlServerName},
                                                                   {"pellora.url", &daemonUrl}};
    for (const auto& [name, value] : settings)
        if (!value->empty())
            statements.push_back("ALTER DATABASE " + QuotePostgresName(database) + " SET " + name + " = " +
                                 PostgresTextLiteral(*value));
    return statements;
}

// Doubles both quotes and backslashes: a'b\c becomes E'a''b\\c'. The E prefix gives backslashes
// the same meaning whatever the server's standard_conforming_strings says.
std::string PostgresTextLiteral(std::string_view text) {
    std::string literal = "E'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') literal += c;
        literal += c;
    }
    return literal + "'";
}

std::string ReadProcedureScript(const std::filesystem::path& installRoot) {
    const std::optional<std::filesystem::path> file = InstallFolder(installRoot).Find(kProcedureScript);
    auto fail = [](const std::string& description) {
        return SetupError(kSqlErrorTitle, std::string(kCreateFailure) + "\r\n" + description);
    };
    if (!file) throw fail("The script " + std::string(kProcedureScript) + " is missing from " + installRoot.string() + ".");
    // The error_code form keeps file_size from raising filesystem_error, so that this failure too
    // becomes a SetupError with the usual text. The size is checked before reading, so an
    // oversized file is not loaded into memory.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(*file, error);
    if (error) throw fail("Cannot read " + file->string() + ": " + error.message());
    if (size > kMaxScriptBytes)
        throw fail("The script " + file->string() + " is larger than " + std::to_string(kMaxScriptBytes) + " bytes.");
    std::ifstream in(*file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and do not set its end-of-file state; a file
    // that could not be opened shows here through its failed state instead of passing as an empty
    // script.
    if (!in.good() && !in.eof()) throw fail("Cannot read " + file->string() + ".");
    return text;
}

// Gives an empty path when no file is found. For PostgreSQL, `postgresShare` holds one folder per
// server version, and the newest one with both a control file and the script of its default
// version wins.
std::filesystem::path ReviewFile(bool postgres, const std::filesystem::path& installRoot,
                                 const std::filesystem::path& postgresShare) {
    if (!postgres) return InstallFolder(installRoot).Find(kProcedureScript).value_or(std::filesystem::path());
    std::vector<std::filesystem::path> versions;
    std::error_code error;
    // Both calls take the error_code, so a missing or unreadable folder ends the loop with the
    // versions found so far instead of an exception.
    for (std::filesystem::directory_iterator it(postgresShare, error), end; !error && it != end; it.increment(error))
        versions.push_back(it->path());
    // Newest first by number: 15 comes before 9.6.
    auto number = [](const std::filesystem::path& folder) { return std::atof(folder.filename().c_str()); };
    // A folder name that is not a number counts as 0 and sorts last.
    std::sort(versions.begin(), versions.end(), [&](const std::filesystem::path& a, const std::filesystem::path& b) {
        return number(a) > number(b);
    });
    for (const std::filesystem::path& version : versions) {
        const std::filesystem::path folder = version / "extension";
        const std::string current = ReadDefaultVersion(folder / "pellora.control");
        // Without a version there is no script name to build. For version 1.2 the file looked for
        // is pellora--1.2.sql.
        if (current.empty()) continue;
        const std::filesystem::path file = folder / ("pellora--" + current + ".sql");
        if (std::filesystem::is_regular_file(file, error)) return file;
    }
    return {};
}

}  // namespace pellora::config
