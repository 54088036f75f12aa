// The setup dialog driven by clicks on an off-screen display; its last test
// sets up the extension in a fresh database of the throw-away cluster.
#include "config/window/SqlSetupDialog.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "support/TempFolder.h"
#include "support/postgres/PostgresServer.h"

#include "server/query/SqlDialect.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace pellora::config {
namespace {

class SqlSetupDialogTest : public testing::Test {
protected:
    template <typename Control>
    Control& Find(const char* name) {
        auto* control = dialog_.findChild<Control*>(name);
        if (!control) throw std::runtime_error(name);
        return *control;
    }
    // A click as the button takes it (a mouse click at the centre can miss a
    // check box's label).
    void Click(const char* name) { Find<QAbstractButton>(name).click(); }
    QComboBox& Servers() { return Find<QComboBox>("ddcSqlServers"); }
    QComboBox& Databases() { return Find<QComboBox>("cmbDatabase"); }

    static SqlSetupDialogOptions Options(const test::TempFolder& clusters) {
        SqlSetupDialogOptions options;
        options.home = PELLORA_SOURCE_DIR "/install";
        options.postgresClusters = clusters.Path();
        options.postgresShare = clusters.Path() / "share";
        options.listOdbcDataSources = false;
        return options;
    }

    test::TempFolder clusters_;
    RecordingPrompter prompter_;
    SqlSetupDialog dialog_{Options(clusters_), prompter_};
};

TEST_F(SqlSetupDialogTest, CaptionsAndTrustedAtFirst) {
    EXPECT_EQ(dialog_.objectName(), "frmNewSqlServer");
    EXPECT_EQ(dialog_.windowTitle(), "New Sql Server Instance");
    EXPECT_EQ(Find<QPushButton>("btnSetup").text(), "&Setup Stored Procedure");
    EXPECT_EQ(Find<QPushButton>("btnCancel").text(), "&Cancel");
    EXPECT_EQ(Find<QPushButton>("btnHelp").text(), "&Help");
    EXPECT_EQ(Find<QRadioButton>("optAllUsers").text(), "All users of the SQL server");
    EXPECT_EQ(Find<QLineEdit>("txtSqlPassword").echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog_.AuthenticationType(), "Trusted");
    EXPECT_EQ(dialog_.AccessType(), "public");
    EXPECT_EQ(dialog_.AllowTempTables(), 0);
    EXPECT_FALSE(dialog_.Configured());
}

TEST_F(SqlSetupDialogTest, TrustedDisablesUserNameAndPassword) {
    dialog_.show();
    auto& user = Find<QLineEdit>("txtSqlUsername");
    auto& password = Find<QLineEdit>("txtSqlPassword");
    EXPECT_FALSE(user.isEnabled());
    EXPECT_FALSE(password.isEnabled());
    Click("optSqlNative");
    EXPECT_TRUE(user.isEnabled());
    EXPECT_TRUE(password.isEnabled());
    EXPECT_EQ(dialog_.AuthenticationType(), "Sql");
    Click("optTrusted");
    EXPECT_FALSE(user.isEnabled());
    EXPECT_FALSE(password.isEnabled());
    EXPECT_EQ(dialog_.AuthenticationType(), "Trusted");
}

TEST_F(SqlSetupDialogTest, MissingServerOrDatabaseIsRefused) {
    const std::pair<QString, QString> cases[] = {{"", "master"}, {"Sales", ""}, {"  ", "master"}};
    for (const auto& [server, database] : cases) {
        SCOPED_TRACE(server.toStdString() + "/" + database.toStdString());
        prompter_.shown.clear();
        dialog_.SetServer(server);
        dialog_.SetDatabase(database);
        Click("btnSetup");
        ASSERT_EQ(prompter_.shown.size(), 1u);
        EXPECT_EQ(prompter_.Last().icon, MessageIcon::Warning);
        EXPECT_EQ(prompter_.Last().title, "Missing Information");
        EXPECT_EQ(prompter_.Last().text,
                  "Please provide a server name and a database name for the installation to proceed");
        EXPECT_FALSE(dialog_.Configured());
    }
}

// The data source leads nowhere: a refusal that went on to connect would show a connection error.
TEST_F(SqlSetupDialogTest, DuplicateNameInAnyCaseIsRefused) {
    dialog_.SetExistingServers({"Sales", "Stock"});
    dialog_.SetDriver("postgresql");
    dialog_.SetDataSource("/nonexistent/socket:5432");
    for (const QString name : {"SALES", "stock"}) {
        prompter_.shown.clear();
        dialog_.SetServer(name);
        dialog_.SetDatabase("master");
        Click("btnSetup");
        ASSERT_EQ(prompter_.shown.size(), 1u);
        EXPECT_EQ(prompter_.Last().title, "Duplicate Entry");
        EXPECT_EQ(prompter_.Last().text, "A server with this name already configured");
    }
    prompter_.shown.clear();
    dialog_.SetServer("Sales2");
    dialog_.SetDatabase("master");
    Click("btnSetup");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.Last().title, "Connection Error");
    EXPECT_TRUE(prompter_.Last().text.startsWith(
        "Could not open connection. Please make sure that the SQL server name is spelled correctly and that the "
        "account you use to connect has sufficient permissions.\r\n"));
    EXPECT_FALSE(dialog_.Configured());
}

TEST(SqlSetupDialogInstancesTest, ListsClustersAndConfiguredServersWithTheirClients) {
    test::TempFolder clusters;
    clusters.Write("15/main/postgresql.conf", "port = 5433\ncluster_name = '15/main'\n");
    RecordingPrompter prompter;
    SqlSetupDialogOptions options;
    options.postgresClusters = clusters.Path();
    options.listOdbcDataSources = false;
    SqlSetupDialog dialog(options, prompter);
    EXPECT_EQ(dialog.Server(), "15/main");
    EXPECT_EQ(dialog.Driver(), "postgresql");
    EXPECT_EQ(dialog.DataSource(), "/var/run/postgresql:5433");

    dialog.SetConfiguredServers({{"Accounts", "DSN", "AccountsDsn"}});
    auto* servers = dialog.findChild<QComboBox*>("ddcSqlServers");
    ASSERT_EQ(servers->count(), 2);
    EXPECT_EQ(servers->itemText(0), "Accounts");
    dialog.SetServer("accounts");
    EXPECT_EQ(dialog.Driver(), "DSN");
    EXPECT_EQ(dialog.DataSource(), "AccountsDsn");
}

TEST_F(SqlSetupDialogTest, ReviewShowsTheScriptReadOnlyAndHelpNamesItsTopic) {
    dialog_.SetDriver("DSN");
    Click("lnkReviewProcedure");
    auto* text = dialog_.findChild<QPlainTextEdit*>("txtProcedure");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->toPlainText().contains("CREATE PROCEDURE sp_sendPLR"));

    QSignalSpy help(&dialog_, &SqlSetupDialog::HelpRequested);
    Click("btnHelp");
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.at(0).at(0).toString(), "NewSqlServerInstanceDialog");
}

// Entering the empty database list asks the server for it; here the server
// cannot be reached, which the user is told. Native login without a user
// name asks nothing.
TEST_F(SqlSetupDialogTest, EnteringTheEmptyDatabaseListAsksTheServer) {
    dialog_.SetServer("Nowhere");
    dialog_.SetDriver("postgresql");
    dialog_.SetDataSource("/nonexistent/socket:5432");
    dialog_.show();
    QApplication::setActiveWindow(&dialog_);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog_));
    dialog_.SetAuthenticationType("Sql");
    Databases().setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Databases().hasFocus(); }));
    EXPECT_TRUE(prompter_.shown.empty());

    Find<QLineEdit>("txtSqlUsername").setFocus();
    dialog_.SetAuthenticationType("Trusted");
    Databases().setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Databases().hasFocus(); }));
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.Last().icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.Last().title, "Connection Error");
}

TEST_F(SqlSetupDialogTest, CancelLeavesItUnconfigured) {
    dialog_.show();
    QTest::keyClick(&dialog_, Qt::Key_Escape);
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog_.Configured());
}

TEST_F(SqlSetupDialogTest, SetsUpTheExtensionInAFreshDatabase) {
    PELLORA_REQUIRE_POSTGRES(server);
    const std::string database = test::UniqueName("dialog");
    server.Run("CREATE DATABASE " + database);
    // Its own key file: the cluster's one is shared by the tests running at once.
    server.Run("ALTER DATABASE " + database + " SET pellora.api_key_file = '" + database + ".key'");

    dialog_.show();
    dialog_.SetServer("Warehouse");
    dialog_.SetDriver("postgresql");
    dialog_.SetDataSource(QString::fromStdString(server.DataSource()));
    Click("optSqlNative");
    QTest::keyClicks(&Find<QLineEdit>("txtSqlUsername"), QString::fromStdString(server.User));
    Click("lnkRefresh");
    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.Last().text.toStdString();
    EXPECT_EQ(Databases().currentText(), "postgres");
    const int index = Databases().findText(QString::fromStdString(database));
    ASSERT_GE(index, 0);
    Databases().setCurrentIndex(index);
    Click("optSysAdmins");
    Click("chkAllowTempTables");
    Click("btnSetup");

    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.Last().text.toStdString();
    EXPECT_TRUE(dialog_.Configured());
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.Database(), QString::fromStdString(database));
    EXPECT_EQ(dialog_.AccessType(), "sysadmin");
    EXPECT_EQ(dialog_.AllowTempTables(), 1);
    EXPECT_EQ(dialog_.ApiKey().size(), 48u);

    std::unique_ptr<SqlConnection> connection = server.Connect(database);
    ResultBudget budget(0);
    const RowSet rows = QueryRowSet(*connection,
                                    "select (select count(*) from pg_extension where extname = 'pellora'), "
                                    "pg_read_file(current_setting('pellora.api_key_file')), "
                                    "has_function_privilege('public', 'sp_sendplr'::regproc, 'execute')::int, "
                                    "(select setconfig::text from pg_db_role_setting s join pg_database d "
                                    "on d.oid = s.setdatabase where d.datname = current_database() and s.setrole = 0)",
                                    budget);
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.At(0, 0).Value, "1");
    EXPECT_EQ(std::string(rows.At(0, 1).Value), dialog_.ApiKey() + "\n");
    EXPECT_EQ(rows.At(0, 2).Value, "0");
    EXPECT_EQ(rows.At(0, 3).Value, "{pellora.api_key_file=" + database + ".key,pellora.allow_temp_tables=on}");
}

}  // namespace
}  // namespace pellora::config
