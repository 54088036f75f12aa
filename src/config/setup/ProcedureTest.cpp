#include "config/setup/ProcedureTest.h"

#include "common/Error.h"
#include "server/query/ConnectionLogin.h"
#include "server/query/ConnectionString.h"
#include "server/query/SqlClient.h"

#include <exception>
#include <utility>
#include <vector>

namespace pellora::config {
namespace {

// A message box shows it last: libpq's closing line break would leave a blank line.
std::string DescriptionOf(const std::exception& error) {
    const auto* failure = dynamic_cast<const PelloraError*>(&error);
    std::string description = failure != nullptr ? failure->Description() : error.what();
    description.erase(description.find_last_not_of(" \t\r\n") + 1);
    return description;
}

void Call(SqlConnection& connection, const SendProcedureCall& call) {
    if (connection.Dialect() == SqlDialect::PostgreSQL) {
        // The extension's function takes its arguments in this order; the
        // ones between keep their defaults' values.
        connection.CallFunction("sp_sendplr", {call.Recipients, call.Subject, call.Message, "", "", "", "", call.Queue});
        return;
    }
    std::vector<std::pair<std::string, std::string>> parameters = {
        {"@recipients", call.Recipients}, {"@message", call.Message}, {"@query", ""},
        {"@attachments", ""},             {"@copy_recipients", ""},   {"@blind_copy_recipients", ""},
        {"@subject", call.Subject}};
    if (!call.Queue.empty()) parameters.emplace_back("@queue", call.Queue);
    connection.CallProcedure("sp_sendPLR", parameters);
}

}  // namespace

SendProcedureResult CallSendProcedure(const SetupTarget& target, const std::string& database,
                                      const SendProcedureCall& call) {
    std::unique_ptr<SqlConnection> connection;
    try {
        ConnectionLogin login =
            target.Trusted ? IntegratedLogin(target.Server) : SqlLogin(target.Server, target.User, target.Password);
        // Straight into the database: a login may be let into that one alone
        // (pg_hba.conf, CONNECT), and PostgreSQL cannot switch in a session.
        login.Database = database;
        ClientSettings settings;
        settings.Driver = target.Driver;
        settings.DataSource = target.DataSource;
        connection = CreateConnection(MapConnection(login, settings));
        connection->Open({kConnectionTimeoutSeconds, kCommandTimeoutSeconds});
    } catch (const std::exception& error) {
        return {SendProcedureResult::Outcome::ConnectionFailed, DescriptionOf(error)};
    }
    try {
        Call(*connection, call);
    } catch (const std::exception& error) {
        return {SendProcedureResult::Outcome::ProcedureFailed, DescriptionOf(error)};
    }
    return {SendProcedureResult::Outcome::Sent, {}};
}

}  // namespace pellora::config
