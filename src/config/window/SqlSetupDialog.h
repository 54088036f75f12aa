// "New Sql Server Instance": installs or updates sp_sendPLR in one database
// of one SQL instance. The main window sets its values, shows it modally and,
// when Configured, stores the database, the access, the temporary-table
// choice, the client (Driver, DataSource), the login and ApiKey in the
// server's section.
//
// Which kind of server an instance is: each listed instance carries its
// client (Driver and DataSource, shown under "Client" and "Data Source"):
// local PostgreSQL clusters use libpq ("postgresql"), ODBC data sources
// "DSN". A name typed by hand keeps the client shown, which can be edited.
// What is installed then follows the server the connection reaches:
// PostgreSQL gets the extension, anything else the SQL Server script. For a
// section with Outbox=1 it is the outbox binding of that server's dialect,
// installed by config/setup's InstallOutboxBinding as `pellora setup-db` does.
#pragma once

#include "config/setup/ProcedureSetup.h"
#include "config/setup/SqlInstances.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pellora::config {

class Prompter;

struct SqlSetupDialogOptions {
    // The installation folder, which holds sp_sendPLR_create.sql.
    std::filesystem::path home;
    // Where the local PostgreSQL clusters and the installed extension are.
    std::filesystem::path postgresClusters = "/etc/postgresql";
    std::filesystem::path postgresShare = "/usr/share/postgresql";
    bool listOdbcDataSources = true;
};

class SqlSetupDialog final : public QDialog {
    Q_OBJECT

public:
    // The help topic the main window shows for "&Help".
    static inline const QString kHelpTopic = QStringLiteral("NewSqlServerInstanceDialog");

    // Lists the local instances at once; `prompter` shows every message box
    // and must outlive the dialog.
    SqlSetupDialog(SqlSetupDialogOptions options, Prompter& prompter, QWidget* parent = nullptr);
    ~SqlSetupDialog() override;

    QString Server() const;
    void SetServer(const QString& server);
    void SetServerReadOnly(bool readOnly);
    // Names refused as duplicates (any case).
    void SetExistingServers(const QStringList& names);
    // The servers already configured, listed first with their clients.
    void SetConfiguredServers(const std::vector<SqlInstance>& servers);

    QString Driver() const;
    void SetDriver(const QString& driver);
    QString DataSource() const;
    void SetDataSource(const QString& dataSource);

    QString Database() const;
    void SetDatabase(const QString& database);
    // "Trusted" or "Sql".
    QString AuthenticationType() const;
    void SetAuthenticationType(const QString& type);
    QString Username() const;
    void SetUsername(const QString& user);
    QString Password() const;
    void SetPassword(const QString& password);
    // "public" or "sysadmin".
    QString AccessType() const;
    void SetAccessType(const QString& access);
    int AllowTempTables() const;
    void SetAllowTempTables(int allow);

    // The section's key before; after a setup, the key the database holds
    // (made when the section had none), to be stored scrambled. Never shown.
    std::string ApiKey() const { return apiKey_; }
    void SetApiKey(std::string key);

    // The section has Outbox=1: Setup installs the outbox table and
    // procedure; the access and temporary-table choices do not apply.
    bool Outbox() const { return outbox_; }
    void SetOutbox(bool outbox);

    bool Configured() const { return configured_; }

signals:
    // "&Help": the main window shows `topic`.
    void HelpRequested(const QString& topic);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void ListInstances(std::vector<SqlInstance> configured);
    void OnInstancePicked(int index);
    void RefreshDatabases();
    void ReviewProcedure();
    void SetupStoredProcedure();
    // True once the binding is in the database; a failure has been shown.
    bool InstallBinding();
    void ChooseTrusted(bool trusted);
    SetupTarget Target() const;
    bool IsDuplicate(const QString& server) const;

    SqlSetupDialogOptions options_;
    Prompter& prompter_;
    std::vector<SqlInstance> instances_;
    QStringList existing_;
    std::string apiKey_;
    bool configured_ = false;
    bool outbox_ = false;

    QComboBox* servers_ = nullptr;
    QComboBox* driver_ = nullptr;
    QLineEdit* dataSource_ = nullptr;
    QComboBox* databases_ = nullptr;
    QRadioButton* trusted_ = nullptr;
    QRadioButton* native_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QRadioButton* allUsers_ = nullptr;
    QRadioButton* sysAdmins_ = nullptr;
    QCheckBox* allowTempTables_ = nullptr;
};

}  // namespace pellora::config
