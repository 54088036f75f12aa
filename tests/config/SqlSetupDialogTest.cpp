// The setup dialog driven by clicks on an off-screen display; its last test
// sets up the extension in a fresh database of the throw-away cluster.
#include "config/window/MainWindow.h"
#include "config/window/SqlServersPage.h"
#include "config/window/SqlSetupDialog.h"
#include "server/settings/Installation.h"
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
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace pellora::config {
namespace {

// Drives the setup dialog through its named controls and its setters, then checks what the dialog
// reports and what it shows the user. The fixture gives each test a new dialog whose messages go
// to a recording prompter, so a refusal is read from `prompter_.shown` instead of blocking on a
// message box. Tests that need a real PostgreSQL server create their own database, press Setup and
// read the result back over a separate connection. The tests outside the fixture build their own
// dialog, or open it from the main window, where a timer has to operate it while it is modal.
class SqlSetupDialogTest : public testing::Test {
protected:
    // Looks a control up by object name and type together. `findChild` gives null when either does
    // not match, and the throw then fails the test with the control's name instead of
    // dereferencing null.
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

    // Static because it runs while `dialog_` is being initialised. The temporary folder and the
    // disabled ODBC listing keep the clusters and data sources of the machine running the tests
    // out of the server list. `PELLORA_SOURCE_DIR` has to be a string literal, as it is joined to
    // "/install" at compile time.
    static SqlSetupDialogOptions Options(const test::TempFolder& clusters) {
        SqlSetupDialogOptions options;
        options.home = PELLORA_SOURCE_DIR "/install";
        options.postgresClusters = clusters.Path();
        options.postgresShare = clusters.Path() / "share";
        options.listOdbcDataSources = false;
        return options;
    }

    // The order of these three fields matters: `dialog_` is built from the other two, so they must
    // be declared before it. Destruction runs in reverse, so the dialog goes while its prompter
    // still exists.
    test::TempFolder clusters_;
    RecordingPrompter prompter_;
    SqlSetupDialog dialog_{Options(clusters_), prompter_};
};

TEST_F(SqlSetupDialogTest, CaptionsAndTrustedAtFirst) {
    EXPECT_EQ(dialog_.objectName(), "frmNewSqlServer");
    EXPECT_EQ(dialog_.windowTitle(), "New Sql Server Instance");
    // The ampersand is part of the text: Qt uses it to mark the Alt shortcut letter.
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

// Walks Trusted, Sql and back to Trusted, because the two edit fields must follow the choice in
// both directions and not just start out disabled.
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
    // The third case is two spaces: a name of blanks must count as missing, which a plain test for
    // an empty string would let through.
    const std::pair<QString, QString> cases[] = {{"", "master"}, {"Sales", ""}, {"  ", "master"}};
    for (const auto& [server, database] : cases) {
        SCOPED_TRACE(server.toStdString() + "/" + database.toStdString());
        // The recorder is emptied on each pass, so the count of one below belongs to this click
        // alone and not to the cases before it.
        prompter_.shown.clear();
        dialog_.SetServer(server);
        dialog_.SetDatabase(database);
        Click("btnSetup");
        // An assertion that ends the test, since the lines after it read the last message and need
        // one to be there.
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
    // The names differ from those tried below only in case: "SALES" has to match "Sales", and
    // "stock" has to match "Stock".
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
    // The counterpart: "Sales2" merely begins like a configured name, so it passes the duplicate
    // check and Setup goes on to connect. The connection error proves that the same data source
    // would have failed above too, had the refusals come any later.
    dialog_.SetServer("Sales2");
    dialog_.SetDatabase("master");
    Click("btnSetup");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.Last().title, "Connection Error");
    // Only the fixed opening is compared; whatever follows the line break is left open.
    EXPECT_TRUE(prompter_.Last().text.startsWith(
        "Could not open connection. Please make sure that the SQL server name is spelled correctly and that the "
        "account you use to connect has sufficient permissions.\r\n"));
    EXPECT_FALSE(dialog_.Configured());
}

// Builds its own dialog instead of using the fixture's, because the cluster's configuration file
// has to be in the folder before the dialog is constructed.
TEST(SqlSetupDialogInstancesTest, ListsClustersAndConfiguredServersWithTheirClients) {
    test::TempFolder clusters;
    // The file names a port but no socket directory. The server's name comes out as "15/main", and
    // its data source as the directory /var/run/postgresql joined to the port:
    // "/var/run/postgresql:5433".
    clusters.Write("15/main/postgresql.conf", "port = 5433\ncluster_name = '15/main'\n");
    RecordingPrompter prompter;
    SqlSetupDialogOptions options;
    options.postgresClusters = clusters.Path();
    options.listOdbcDataSources = false;
    SqlSetupDialog dialog(options, prompter);
    EXPECT_EQ(dialog.Server(), "15/main");
    EXPECT_EQ(dialog.Driver(), "postgresql");
    EXPECT_EQ(dialog.DataSource(), "/var/run/postgresql:5433");

    // The three values are name, driver and data source. With the cluster already listed the box
    // holds two entries, and the configured server comes first.
    dialog.SetConfiguredServers({{"Accounts", "DSN", "AccountsDsn"}});
    auto* servers = dialog.findChild<QComboBox*>("ddcSqlServers");
    ASSERT_EQ(servers->count(), 2);
    EXPECT_EQ(servers->itemText(0), "Accounts");
    // Typed in lower case, the name still finds the "Accounts" entry, and the driver and data
    // source change from the cluster's to that entry's.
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

    // The spy records only what is emitted after it is created, so it must come before the click.
    // `at(0).at(0)` is the first argument of the first emission.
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
    // Keyboard focus is given only within the active window, so the dialog is activated and waited
    // for before any focus is moved; otherwise the list would never get its focus event.
    QApplication::setActiveWindow(&dialog_);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog_));
    // Sql login with the user name still empty: focusing the list must neither try to connect nor
    // show a message.
    dialog_.SetAuthenticationType("Sql");
    Databases().setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Databases().hasFocus(); }));
    EXPECT_TRUE(prompter_.shown.empty());

    // The focus has to leave the list first, as setting it on a control that already has it sends
    // no new event. This must also happen before the switch to Trusted, which disables the user
    // name field and would keep it from taking the focus.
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
    // Escape rejects a QDialog. A dialog's result is Rejected from the start, so it is the hidden
    // window that shows the key took effect.
    QTest::keyClick(&dialog_, Qt::Key_Escape);
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog_.Configured());
}

// Follows the whole path a user takes: fill in the server, refresh the database list, pick the
// database, choose the access options and press Setup. The effects are then read from the database
// itself.
TEST_F(SqlSetupDialogTest, SetsUpTheExtensionInAFreshDatabase) {
    PELLORA_REQUIRE_POSTGRES(server);
    // The unique name keeps tests that share the cluster apart. It is placed in the SQL unquoted,
    // so it must be a plain identifier.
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
    // Refresh connects to fetch the database names, so driver, data source and user have to be
    // filled in by now.
    Click("lnkRefresh");
    // The message after `<<` is evaluated only when the assertion fails, so `Last()` is not called
    // on an empty record.
    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.Last().text.toStdString();
    EXPECT_EQ(Databases().currentText(), "postgres");
    // `findText` gives -1 for a name that is not in the list, which the next assertion catches
    // before the index is used. The choice is needed because the refresh leaves "postgres"
    // selected.
    const int index = Databases().findText(QString::fromStdString(database));
    ASSERT_GE(index, 0);
    Databases().setCurrentIndex(index);
    // Both choices differ from the dialog's defaults of public access and no temporary tables, so
    // the checks below cannot pass on values that Setup ignored.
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

    // A new session, so that `current_setting` sees the values stored on the database by now.
    std::unique_ptr<SqlConnection> connection = server.Connect(database);
    ResultBudget budget(0);
    // One row answers four questions: whether the extension is installed, what the key file holds,
    // whether everyone may execute the procedure, and which settings are stored on the database
    // for all roles (`setrole = 0`). The `regproc` cast raises an error if the procedure does not
    // exist, so a 0 in that column really means no permission.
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
    // The section's name; the daemon's address is left as it was, since this
    // dialog's folder (the source template, with no key) has no settings it
    // can read. SqlPageAddTest sees it set from a real installation.
    EXPECT_EQ(rows.At(0, 3).Value,
              "{pellora.api_key_file=" + database + ".key,pellora.allow_temp_tables=on,pellora.sql_server=Warehouse}");
}

// A section with Outbox=1: Setup installs the outbox table and the PL/pgSQL
// procedure as `pellora setup-db` does, no extension and no key, and offers
// none of the choices that only the extension takes.
TEST_F(SqlSetupDialogTest, SetsUpTheOutboxOfAnOutboxSection) {
    PELLORA_REQUIRE_POSTGRES(server);
    const std::string database = test::UniqueName("dialog_outbox");
    server.Run("CREATE DATABASE " + database);

    // The outbox mode is set before the dialog is shown, and the check box has to be disabled at
    // once, without waiting for Setup.
    dialog_.SetOutbox(true);
    EXPECT_FALSE(Find<QCheckBox>("chkAllowTempTables").isEnabled());
    dialog_.show();
    dialog_.SetServer("Ledger");
    dialog_.SetDriver("postgresql");
    dialog_.SetDataSource(QString::fromStdString(server.DataSource()));
    Click("optSqlNative");
    QTest::keyClicks(&Find<QLineEdit>("txtSqlUsername"), QString::fromStdString(server.User));
    dialog_.SetDatabase(QString::fromStdString(database));
    Click("btnSetup");

    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.Last().text.toStdString();
    EXPECT_TRUE(dialog_.Configured());
    EXPECT_TRUE(dialog_.ApiKey().empty());
    std::unique_ptr<SqlConnection> connection = server.Connect(database);
    ResultBudget budget(0);
    // `to_regclass` gives null for a missing table instead of an error, so a failed installation
    // shows up as false. `prokind = 'p'` counts procedures only; a function called sp_sendplr
    // would not do.
    const RowSet rows = QueryRowSet(*connection,
                                    "select (select count(*) from pg_extension where extname = 'pellora'), "
                                    "to_regclass('pellora_outbox.request') is not null, "
                                    "has_function_privilege('public', 'pellora_outbox.enqueue(jsonb)', 'execute'), "
                                    "(select count(*) from pg_proc where proname = 'sp_sendplr' and prokind = 'p')",
                                    budget);
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.At(0, 0).Value, "0");
    EXPECT_EQ(rows.At(0, 1).Value, "1");
    EXPECT_EQ(rows.At(0, 2).Value, "1");
    EXPECT_EQ(rows.At(0, 3).Value, "1");
    // The test's own session is closed before the drop, since PostgreSQL refuses to drop a
    // database in use; FORCE ends sessions that others may still hold.
    connection.reset();
    server.Run("DROP DATABASE " + database + " WITH (FORCE)");
}

// A failure is shown and the dialog stays open, unconfigured.
TEST_F(SqlSetupDialogTest, AnOutboxOnAServerWithoutOneIsRefusedInWords) {
    const test::TempFolder data;
    // SQLite takes an empty file as an empty database, so the data source itself is valid and the
    // refusal concerns the outbox.
    data.Write("local.db", "");
    dialog_.SetOutbox(true);
    dialog_.show();
    dialog_.SetServer("Local");
    dialog_.SetDriver("sqlite");
    dialog_.SetDataSource(QString::fromStdString((data.Path() / "local.db").string()));
    dialog_.SetDatabase("main");
    Click("btnSetup");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_TRUE(prompter_.Last().text.contains("An outbox can be installed on PostgreSQL, MariaDB and SQL Server"))
        << prompter_.Last().text.toStdString();
    EXPECT_FALSE(dialog_.Configured());
    EXPECT_TRUE(dialog_.isVisible());
}

// The SQL page's Add opens the real dialog modally; what the dialog set up
// becomes the new section.
TEST(SqlPageAddTest, AddOpensTheSetupDialogAndWritesWhatItSetUp) {
    PELLORA_REQUIRE_POSTGRES(server);
    const std::string database = test::UniqueName("added");
    server.Run("CREATE DATABASE " + database);
    server.Run("ALTER DATABASE " + database + " SET pellora.api_key_file = '" + database + ".key'");
    test::TempFolder home;
    // The folder is laid out first and its Pellora.ini overwritten afterwards. The stream is a
    // temporary that closes at the end of the statement, so the text is on disk before the window
    // loads it.
    InitInstallFolder(home.Path(), std::filesystem::path(PELLORA_SOURCE_DIR) / "install");
    std::ofstream(home.Path() / "Pellora.ini", std::ios::trunc)
        << "[ADMIN:Pellora]\n[MAIL:Relay]\nSendMethod=2\nRemoteServerName=127.0.0.1\nRemoteServerPort=25\n"
           "AuthenticationMethod=0\nSenderEmail=a@example.test\n";
    RecordingPrompter prompter;
    MainWindow window({home.Path(), false, {}}, prompter);
    ASSERT_TRUE(window.Load());
    window.MakeTabVisible("Sql Servers");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The dialog runs its own event loop: it is filled in and set up from there.
    bool driven = false;
    QTimer driver;
    // Fires every 10 ms and does nothing until the active modal window is a setup dialog; for
    // none, or one of another type, the cast gives null.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<SqlSetupDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || driven) return;
        // Set before anything is clicked, because Setup may process events and let the timer fire
        // again while this call is still running.
        driven = true;
        EXPECT_EQ(dialog->windowTitle(), "New Sql Server Instance");
        dialog->SetServer("Warehouse");
        dialog->SetDriver("postgresql");
        dialog->SetDataSource(QString::fromStdString(server.DataSource()));
        dialog->findChild<QRadioButton*>("optSqlNative")->click();
        dialog->SetUsername(QString::fromStdString(server.User));
        dialog->SetDatabase(QString::fromStdString(database));
        dialog->findChild<QRadioButton*>("optSysAdmins")->click();
        // The last step: a successful Setup closes the dialog, which ends its event loop and lets
        // the click on Add return.
        dialog->findChild<QAbstractButton*>("btnSetup")->click();
    });
    driver.start(10);
    // This call does not return until the dialog has closed, so the timer has to be running
    // beforehand.
    QTest::mouseClick(window.findChild<QAbstractButton*>("btnAddNewSqlServer"), Qt::LeftButton);
    driver.stop();

    // Tells a button that opened no dialog apart from a dialog that set up nothing.
    ASSERT_TRUE(driven);
    ASSERT_TRUE(prompter.shown.empty()) << prompter.Last().text.toStdString();
    // The section should repeat what was entered: Sql login becomes the `ConnectionType`, and the
    // administrators' choice becomes "sysadmin". The timeout of 300 was not entered by the test,
    // so it comes from the program.
    const Section* added = window.SqlSection();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->SectionName(), "SQL:Warehouse");
    EXPECT_EQ(added->GetValue("Driver"), "postgresql");
    EXPECT_EQ(added->GetValue("DataSource"), server.DataSource());
    EXPECT_EQ(added->GetValue("ConfiguredDB"), database);
    EXPECT_EQ(added->GetValue("AccessType"), "sysadmin");
    EXPECT_EQ(added->GetValue("ConnectionType"), "Sql");
    EXPECT_EQ(added->GetValue("SqlUsername"), server.User);
    EXPECT_EQ(added->GetValue("Timeout"), "300");
    const std::string key = added->GetValue("ApiKey");
    EXPECT_EQ(key.size(), 48u);

    // The database holds the key the section now keeps.
    std::unique_ptr<SqlConnection> connection = server.Connect(database);
    ResultBudget budget(0);
    const RowSet rows = QueryRowSet(*connection,
                                    "select pg_read_file(current_setting('pellora.api_key_file')), "
                                    "current_setting('pellora.sql_server'), current_setting('pellora.url')",
                                    budget);
    ASSERT_EQ(rows.RowCount(), 1u);
    // The key file ends in a line break that the section's value does not have.
    EXPECT_EQ(std::string(rows.At(0, 0).Value), key + "\n");
    // The section and the installation's daemon, so sp_sendPLR reaches it with no further setting.
    EXPECT_EQ(rows.At(0, 1).Value, "Warehouse");
    EXPECT_EQ(rows.At(0, 2).Value, "http://127.0.0.1:8625");
}

// Configure on the page of a section with Outbox=1 opens the dialog for the
// outbox, whose Setup installs the outbox binding into the section's database.
TEST(SqlPageConfigureTest, ConfigureOfAnOutboxSectionSetsUpItsOutbox) {
    PELLORA_REQUIRE_POSTGRES(server);
    const std::string database = test::UniqueName("configured_outbox");
    server.Run("CREATE DATABASE " + database);
    test::TempFolder home;
    InitInstallFolder(home.Path(), std::filesystem::path(PELLORA_SOURCE_DIR) / "install");
    // The section already holds driver, data source, user and database, so the dialog opened for
    // it needs no input and the timer below just presses Setup.
    std::ofstream(home.Path() / "Pellora.ini", std::ios::trunc)
        << "[ADMIN:Pellora]\n[SQL:Ledger]\nDriver=postgresql\nDataSource=" << server.DataSource()
        << "\nConnectionType=Sql\nSqlUsername=" << server.User << "\nOutbox=1\nOutboxDatabase=" << database
        << "\nConfiguredDB=" << database << "\nPrimaryMailServer=Relay\n"
        << "[MAIL:Relay]\nSendMethod=2\nRemoteServerName=127.0.0.1\nRemoteServerPort=25\n"
           "AuthenticationMethod=0\nSenderEmail=a@example.test\n";
    RecordingPrompter prompter;
    MainWindow window({home.Path(), false, {}}, prompter);
    ASSERT_TRUE(window.Load());
    window.MakeTabVisible("Sql Servers");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    bool outbox = false;
    bool driven = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<SqlSetupDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || driven) return;
        driven = true;
        // Read before the click, since Setup may close the dialog; the value is kept in a local
        // and checked once the modal loop has ended.
        outbox = dialog->Outbox();
        dialog->findChild<QAbstractButton*>("btnSetup")->click();
    });
    driver.start(10);
    QTest::mouseClick(window.findChild<QAbstractButton*>("btnConfigure"), Qt::LeftButton);
    driver.stop();

    ASSERT_TRUE(driven);
    EXPECT_TRUE(outbox);
    ASSERT_TRUE(prompter.shown.empty()) << prompter.Last().text.toStdString();
    std::unique_ptr<SqlConnection> connection = server.Connect(database);
    ResultBudget budget(0);
    // The outbox table must exist and the extension must not, which shows that the `Outbox=1` of
    // the section reached the installation and not just the dialog.
    const RowSet rows = QueryRowSet(*connection,
                                    "select to_regclass('pellora_outbox.request') is not null, "
                                    "(select count(*) from pg_extension where extname = 'pellora')",
                                    budget);
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.At(0, 0).Value, "1");
    EXPECT_EQ(rows.At(0, 1).Value, "0");
    connection.reset();
    server.Run("DROP DATABASE " + database + " WITH (FORCE)");
}

}  // namespace
}  // namespace pellora::config
