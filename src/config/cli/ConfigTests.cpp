/*
 * Sends a real test mail by one of two routes: straight through a named mail server, or through
 * the sp_sendPLR procedure of a database. Both build a message that tells its reader which machine
 * and route it came from, send it at once, and turn the outcome into an optional: empty for
 * success, otherwise the reason as text for the caller to show.
 */
#include "config/cli/ConfigTests.h"

#include "config/model/Model.h"
#include "config/setup/ProcedureTest.h"
#include "server/mail/Mail.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace pellora::config {
namespace {

std::string HostName() {
    // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
    // NUL even if it was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "this machine";
    return name;
}

}  // namespace

std::optional<std::string> SendTestMail(const InstallFolder& home, const std::string& mailServer,
                                        const std::string& address) {
    Mail mail(home);
    MailMessage message;
    message.Recipients = address;
    message.Subject = "Pellora: Test Email from Mail Server";
    message.Body = "This is a test email sent by pellora config on " + HostName() + " through the mail server " +
                   mailServer + ".\r\n\r\nPellora version: " + mail.GetVersion() + "\r\n";
    std::vector<std::string> rows(1);
    // The reason is read from the same Mail object, which holds the error of its last send.
    if (mail.Send(message, mailServer, rows)) return std::nullopt;
    return "error " + std::to_string(mail.ErrorNumber()) + ": " + mail.ErrorDescription();
}

std::optional<std::string> SendTestThroughProcedure(const InstallFolder& home, const Section& sqlSection,
                                                    const std::string& address) {
    // "SQL:Main" gives "Main". Without a colon, find returns npos, adding one wraps to 0, and the
    // whole name is used.
    const std::string server = sqlSection.SectionName().substr(sqlSection.SectionName().find(':') + 1);
    SetupTarget target;
    target.Driver = sqlSection.GetValue("Driver");
    target.DataSource = sqlSection.GetValue("DataSource");
    target.Server = server;
    // Only the exact value "Sql" selects a login by name and password; a missing or different
    // value means a trusted connection.
    target.Trusted = sqlSection.GetValue("ConnectionType") != "Sql";
    if (!target.Trusted) {
        target.User = sqlSection.GetValue("SqlUsername");
        target.Password = sqlSection.GetValue("SqlPassword");
    }
    // May be empty, in which case the mail text speaks of the login's default database.
    const std::string database = sqlSection.GetValue("ConfiguredDB");
    const std::string message = "This is a test email sent through sp_sendPLR by pellora config on " + HostName() +
                                ".\r\n\r\nSQL Server: " + server + "\r\nDatabase: " +
                                (database.empty() ? "(the login's default)" : database) + "\r\nConnection: " +
                                (target.Trusted ? "Trusted" : target.User) + "\r\nMail server: " +
                                sqlSection.GetValue("PrimaryMailServer") + "\r\nPellora version: " +
                                Mail(home).GetVersion() + "\r\n";
    const SendProcedureResult result =
        CallSendProcedure(target, database, {address, "Pellora: Test Email from SQL Server", message, {}});
    switch (result.Result) {
        case SendProcedureResult::Outcome::Sent: return std::nullopt;
        case SendProcedureResult::Outcome::ConnectionFailed:
            return "could not connect to " + server + ": " + result.Description;
        // Leaves the switch for the return below, which reports the procedure's own description.
        case SendProcedureResult::Outcome::ProcedureFailed: break;
    }
    return "sp_sendPLR failed: " + result.Description;
}

}  // namespace pellora::config
