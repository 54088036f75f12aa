// The "Sql Servers" page: how the server connects back to each SQL Server,
// the default look of its mail, the mail servers it uses and the options
// of its requests; Add and Configure through the setup dialog, Delete, and
// a test mail sent through the database's own sp_sendPLR.
#pragma once

#include "config/window/SettingsPage.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pellora::config {

// What the page hands the setup dialog (SqlSetupDialog) before showing it.
struct SetupRequest {
    QString caption;
    QString server;
    bool isServerReadOnly = false;
    // Names of the SQL Servers configured already (a new one must differ).
    QStringList existingServers;
    QString database;
    QString authenticationType = QStringLiteral("Trusted");  // "Trusted" or "Sql"
    QString username;
    QString password;
    QString accessType = QStringLiteral("public");  // "public" or "sysadmin"
    int allowTempTables = 0;
    // How the server reaches the database, and the key it gives the daemon.
    QString driver;
    QString dataSource;
    std::string apiKey;
    // Outbox=1: the outbox binding is installed instead of the procedure that calls out.
    bool outbox = false;
};

// What the setup dialog reports once it installed the stored procedure.
struct SetupOutcome {
    QString server;
    QString database;
    QString authenticationType;  // "Trusted" or "Sql"
    QString username;
    QString password;
    QString accessType;  // "public" or "sysadmin"
    int allowTempTables = 0;
    QString driver;
    QString dataSource;
    // The key the database now holds; empty when it keeps the section's.
    std::string apiKey;
};

// Shows the setup dialog; an outcome only when it reports Configured.
using SetupDialogOpener = std::function<std::optional<SetupOutcome>(const SetupRequest&)>;

// Each text of the procedure call is one parameter of at most this many characters.
inline constexpr qsizetype kProcedureTextLimit = 4000;

// One test mail through sp_sendPLR of the configured database.
struct ProcedureTestCall {
    QString server;
    bool trusted = true;
    QString username;
    QString password;
    QString database;
    // @recipients, @message and @subject; the other parameters are empty.
    QString recipients;
    QString message;
    QString subject;
};

struct ProcedureTestResult {
    enum class Outcome { Sent, ConnectionFailed, ProcedureFailed };
    Outcome outcome = Outcome::ProcedureFailed;
    QString description;
};

// Takes on the window's thread what the call needs and returns the call
// itself: it connects as the call says, switches to its database and
// executes sp_sendPLR, away from the window and owning what it uses.
using ProcedureTestWork = std::function<ProcedureTestResult()>;
using ProcedureTestSender = std::function<ProcedureTestWork(const ProcedureTestCall&)>;

// The facts a test mail through sp_sendPLR reports.
struct SqlTestMailFacts {
    QString server;
    QString computerName;
    QString database;
    QString version;
    // "Trusted" or the SQL login's user name.
    QString connection;
    QString mailServer;
    QDateTime sentOn;
};

QString SqlTestMailText(const SqlTestMailFacts& facts);

// The text of the setup label: database " (" access type " access) ", or
// "None" when no database is configured.
QString ConfiguredDatabaseText(const QString& database, const QString& accessType);

// Its lists of names are in SqlServerLists.cpp, its Test in SqlServerTest.cpp.
class SqlServersPage final : public SettingsPage {
    Q_OBJECT

public:
    explicit SqlServersPage(PageHost& window);

    // The primary and backup mail server lists, after mail servers were
    // added or deleted.
    void RefreshMailServerLists();
    // The stylesheets of the installation folder.
    void RefreshStylesheets();

    // Set by whoever owns the setup dialog; Add and Configure do nothing
    // without it.
    void SetSetupDialogOpener(SetupDialogOpener opener) { openSetup_ = std::move(opener); }
    // Set by whoever owns the database client; without it Test fails with a
    // message saying so.
    void SetProcedureTestSender(ProcedureTestSender sender) { sendProcedureTest_ = std::move(sender); }

    // The links, for the window's tests and for keyboard users.
    void AddServer();
    void ConfigureServer();
    void DeleteServer();
    void TestServer();
    void GenerateApiKey();

protected:
    void LoadControls(Section& section) override;
    bool ValidateShown() override;

private:
    void BuildControls();
    void LayOut();
    void ConnectEdits();
    void ConnectLists();
    void Persist(const std::string& name, const QString& value);
    void PersistSelection(QComboBox& list, const char* setting);
    void ChooseConnectionType(QRadioButton& option, const char* value);
    void LoadList(QComboBox& list, const char* setting, const QString& value);
    void Refill(QComboBox& list, const QStringList& names, const char* setting);
    void ShowConfiguredDatabase();
    void ShowApiKeyState();
    void ApplyNewServer(const SetupOutcome& outcome);
    void ApplySetup(const SetupOutcome& outcome);
    QStringList ConfiguredServers() const;
    QStringList MailServerNames() const;
    QStringList StylesheetNames() const;

    SetupDialogOpener openSetup_;
    ProcedureTestSender sendProcedureTest_;

    QComboBox* servers_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* test_;
    QLabel* configuredDB_;
    QPushButton* configure_;
    QRadioButton* text_;
    QRadioButton* html_;
    QCheckBox* ansiAttachment_;
    QCheckBox* encodeHTML_;
    QComboBox* stylesheet_;
    QPushButton* refreshStylesheets_;
    QPushButton* clearStylesheet_;
    QLineEdit* timeout_;
    QLineEdit* lineWidth_;
    QRadioButton* trusted_;
    QRadioButton* native_;
    QLineEdit* username_;
    QLineEdit* password_;
    QComboBox* driver_;
    QLineEdit* dataSource_;
    QLineEdit* maxResultBytes_;
    QComboBox* primary_;
    QPushButton* refreshPrimary_;
    QPushButton* clearPrimary_;
    QComboBox* backup_;
    QPushButton* refreshBackup_;
    QPushButton* clearBackup_;
    QCheckBox* emailWhenEmpty_;
    QCheckBox* forceSetUser_;
    QLineEdit* prohibitedTokens_;
    QLineEdit* redirectAllEmailTo_;
    QComboBox* exceptionMode_;
    QLineEdit* allowedAttachmentFolders_;
    QLineEdit* allowedContentHosts_;
    QLabel* apiKeyState_;
    QPushButton* generateApiKey_;
};

}  // namespace pellora::config
