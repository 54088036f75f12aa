#include "config/setup/DatabaseSetup.h"

#include "common/Error.h"
#include "server/query/SqlDialect.h"
#include "server/settings/INIFile.h"

#include <fstream>
#include <iterator>

namespace pellora::config {
namespace {

constexpr const char* kSetupTitle = "Setup Error";
constexpr int kDefaultApiPort = 8625;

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

std::string ReadOutboxScript(const InstallFolder& home) {
    const std::optional<std::filesystem::path> file = home.Find(kOutboxScript);
    if (!file)
        throw SetupError(kSetupTitle, std::string("The script ") + kOutboxScript + " is missing from " +
                                          home.Root().string() + ".");
    std::ifstream in(*file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RunThrough(SqlConnection& connection, const std::string& sql) {
    std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
    while (batch->HasResult()) batch->NextResult();
}

void InstallOutbox(const InstallFolder& home, const SetupTarget& target, const std::string& database) {
    const std::string script = ReadOutboxScript(home);
    std::unique_ptr<SqlConnection> connection = ConnectToInstance(target);
    if (connection->Dialect() != SqlDialect::PostgreSQL)
        throw SetupError(kSetupTitle, "The outbox can be installed on PostgreSQL only so far; this server is " +
                                          connection->DbmsName() + ".");
    try {
        connection->SetDefaultDatabase(database);
        connection->BeginTransaction();
    } catch (const std::exception& error) {
        throw SetupError("SQL Error", SwitchDatabaseFailure(database) + "\r\n" + error.what());
    }
    try {
        RunThrough(*connection, script);
        // An integrated login is the daemon's own account, whose role name the setup cannot know.
        if (!target.Trusted)
            RunThrough(*connection, std::string("GRANT ") + kOutboxServerRole + " TO " + QuotePostgresName(target.User));
        connection->Commit();
    } catch (const std::exception& error) {
        try {
            connection->Rollback();
        } catch (const std::exception&) {
            // The failure already reported is the one that matters.
        }
        const auto* pellora = dynamic_cast<const PelloraError*>(&error);
        throw SetupError("SQL Error", std::string(kCreateFailure) + "\r\n" +
                                          (pellora ? pellora->Description() : std::string(error.what())));
    }
}

}  // namespace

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
    DatabaseSetupResult result{database, settings.GetSetting("Outbox") == "1", false};
    if (result.Outbox) {
        InstallOutbox(home, target, database);
        return result;
    }
    SetupChoices choices;
    choices.Database = database;
    choices.ApiKey = settings.GetSetting("ApiKey");
    choices.InstallRoot = home.Root();
    choices.SqlServerName = section;
    choices.DaemonUrl = DaemonUrl(home);
    const std::string key = InstallProcedure(target, choices);
    if (choices.ApiKey.empty() && !key.empty()) {
        StoreSetting(home, "SQL:" + section, "ApiKey", key);
        result.KeyStored = true;
    }
    return result;
}

}  // namespace pellora::config
