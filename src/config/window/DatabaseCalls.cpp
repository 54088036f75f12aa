/*
 * Translates between the settings model, the setup dialog and the sp_sendPLR test call.
 * OpenSetupDialog fills the dialog from a request and the model, runs it and copies its fields
 * into an outcome. The two test functions do not connect themselves: they gather the target and
 * the mail's values while the section is at hand and return a closure, which connects and calls
 * when it is invoked.
 */
#include "config/window/DatabaseCalls.h"

#include "config/window/PageControls.h"

#include "config/model/Model.h"
#include "config/setup/ProcedureTest.h"
#include "config/setup/SqlInstances.h"
#include "config/window/SqlSetupDialog.h"

namespace pellora::config {

namespace {


// Cuts by length without checking the prefix, so it is meant for SQL sections only: "SQL:Sales"
// gives "Sales". A name shorter than the prefix makes substr throw.
std::string NameOf(const Section& section) { return section.SectionName().substr(std::string(kSqlPrefix).size()); }

std::vector<SqlInstance> ConfiguredServers(const Ini& model) {
    std::vector<SqlInstance> servers;
    for (const auto& section : model)
        if (section->Type() == SectionType::Sql && !section->IsDeleted())
            servers.push_back({NameOf(*section), section->GetValue("Driver"), section->GetValue("DataSource")});
    return servers;
}

SetupTarget TargetOf(const Section& section, bool trusted, std::string user, std::string password) {
    SetupTarget target;
    target.Driver = section.GetValue("Driver");
    target.DataSource = section.GetValue("DataSource");
    target.Server = NameOf(section);
    target.Trusted = trusted;
    // For a trusted login User and Password stay empty, so a login typed or saved earlier is not
    // carried along.
    if (!trusted) {
        target.User = std::move(user);
        target.Password = std::move(password);
    }
    return target;
}

}  // namespace

std::optional<SetupOutcome> OpenSetupDialog(QWidget& parent, Prompter& prompter, const Ini& model,
                                            const SetupRequest& request,
                                            const std::function<void(const QString&)>& help) {
    SqlSetupDialog dialog({model.Home().Root()}, prompter, &parent);
    // Empty texts are skipped where the dialog's own value should stand; the database, the login
    // and the key are passed on even when empty.
    if (!request.caption.isEmpty()) dialog.setWindowTitle(request.caption);
    dialog.SetConfiguredServers(ConfiguredServers(model));
    dialog.SetExistingServers(request.existingServers);
    if (!request.server.isEmpty()) dialog.SetServer(request.server);
    dialog.SetServerReadOnly(request.isServerReadOnly);
    if (!request.driver.isEmpty()) dialog.SetDriver(request.driver);
    if (!request.dataSource.isEmpty()) dialog.SetDataSource(request.dataSource);
    dialog.SetDatabase(request.database);
    dialog.SetAuthenticationType(request.authenticationType);
    dialog.SetUsername(request.username);
    dialog.SetPassword(request.password);
    if (!request.accessType.isEmpty()) dialog.SetAccessType(request.accessType);
    dialog.SetAllowTempTables(request.allowTempTables);
    dialog.SetApiKey(request.apiKey);
    dialog.SetOutbox(request.outbox);
    // Capturing `help` by reference holds because the dialog is a local: its connection ends with
    // it, before the caller's function object can go away.
    QObject::connect(&dialog, &SqlSetupDialog::HelpRequested, &parent, [&help](const QString& topic) { help(topic); });
    dialog.exec();
    // The result of exec() is not consulted. Configured() alone decides, however the dialog was
    // closed.
    if (!dialog.Configured()) return std::nullopt;
    // Initialised by position, so the order must follow SetupOutcome's members; two swapped
    // strings would still compile.
    SetupOutcome outcome{dialog.Server(),   dialog.Database(),        dialog.AuthenticationType(),
                         dialog.Username(), dialog.Password(),        dialog.AccessType(),
                         dialog.AllowTempTables(), dialog.Driver(),   dialog.DataSource(),
                         {}};
    // Only a key the database did not have before needs storing.
    if (dialog.ApiKey() != request.apiKey) outcome.apiKey = dialog.ApiKey();
    return outcome;
}

ProcedureTestWork SendProcedureTest(const Section& section, const ProcedureTestCall& call) {
    SetupTarget target = TargetOf(section, call.trusted, call.username.toStdString(), call.password.toStdString());
    // The queue stays empty here, so this test mail is not queued.
    SendProcedureCall sent{call.recipients.toStdString(), call.subject.toStdString(), call.message.toStdString(), {}};
    return [target = std::move(target), database = call.database.toStdString(), sent = std::move(sent)] {
        const SendProcedureResult result = CallSendProcedure(target, database, sent);
        switch (result.Result) {
            case SendProcedureResult::Outcome::Sent: return ProcedureTestResult{ProcedureTestResult::Outcome::Sent, {}};
            case SendProcedureResult::Outcome::ConnectionFailed:
                return ProcedureTestResult{ProcedureTestResult::Outcome::ConnectionFailed, Text(result.Description)};
            case SendProcedureResult::Outcome::ProcedureFailed: break;
        }
        return ProcedureTestResult{ProcedureTestResult::Outcome::ProcedureFailed, Text(result.Description)};
    };
}

SendPlrWork QueueProcedureTest(const Section& sqlServer, const SendPlrCall& call) {
    // Anything but exactly "Sql", an empty value included, means the integrated login.
    const bool trusted = sqlServer.GetValue("ConnectionType") != "Sql";
    SetupTarget target =
        TargetOf(sqlServer, trusted, sqlServer.GetValue("SqlUsername"), sqlServer.GetValue("SqlPassword"));
    SendProcedureCall sent{call.recipients, call.subject, call.message, call.queue};
    // The return type is spelled out because nullopt and a string give the lambda no common type
    // to deduce.
    return [target = std::move(target), database = sqlServer.GetValue("ConfiguredDB"),
            sent = std::move(sent)]() -> std::optional<std::string> {
        const SendProcedureResult result = CallSendProcedure(target, database, sent);
        if (result.Result == SendProcedureResult::Outcome::Sent) return std::nullopt;
        // Failed connections and failed calls both end here. Even an empty description counts as a
        // failure, since the optional then holds a value.
        return result.Description;
    };
}

}  // namespace pellora::config
