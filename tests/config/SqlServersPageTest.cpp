/*
 * Drives the SQL Servers page of the real configuration window and checks what reaches the model's
 * SQL section, what the controls then show and which messages were raised. Start writes the
 * settings a test hands it, loads them and shows the page, so files the page should list at once
 * must be written before it. The setup dialog and the database call are replaced by functions the
 * tests set on the page, which record what they are given and return a prepared outcome. Other
 * tests let the page try a real connection, save the file and read it back. Messages add up within
 * a test, so counts include earlier ones unless they were cleared.
 */
#include "config/setup/ApiKeyGenerator.h"
#include "config/window/MainWindow.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "support/SmtpServer.h"
#include "WindowDriver.h"
#include "server/settings/Installation.h"
#include "support/TempFolder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;

const std::string kAdmin = "[ADMIN:Pellora]\nDebug=false\n";
// Two mail servers, so that tests can tell the first entry of a list, Relay, from another one,
// Backup.
const std::string kMail =
    "[MAIL:Relay]\nSendMethod=2\nRemoteServerName=smtp.example.test\nRemoteServerPort=25\n"
    "AuthenticationMethod=0\nSenderEmail=pellora@example.test\nConnectionTimeout=30\n"
    "[MAIL:Backup]\nSendMethod=2\nRemoteServerName=backup.example.test\nRemoteServerPort=25\n"
    "AuthenticationMethod=0\nSenderEmail=pellora@example.test\nConnectionTimeout=30\n";
// Everything the page edits, in the letter case people type into the file.
const std::string kReports =
    "[SQL:Reports]\nConnectionType=Sql\nSqlUsername=reporter\nDefaultFormat=HTML\n"
    "EncodeHTML=0\nAnsiAttachment=1\nStylesheet=DEFAULT.CSS\nTimeout=45\nWidth=120\n"
    "PrimaryMailServer=relay\nSecondaryMailServer=Backup\nExceptionMode=continue\nProhibitedTokens=xp_\n"
    "RedirectAllEmailTo=dba@example.test\nConfiguredDB=master\nAccessType=public\nAllowTempTables=1\n"
    "Driver=postgresql\nDataSource=db.example.test:5432\nMaxResultBytes=1000\n"
    "AllowedAttachmentFolders=/srv/out\nAllowedContentHosts=intranet.example.test\n";
// The least a section needs to pass the page's check when it is left: a primary mail server. Tests
// use it where that check should stay quiet.
const std::string kArchive = "[SQL:Archive]\nConnectionType=Trusted\nPrimaryMailServer=Relay\n";

// A window over a fresh installation folder made from the shipped template,
// showing the SQL page.
class SqlServersPageTest : public testing::Test {
protected:
    // The template brings the stylesheet default.css, which some tests expect in the list without
    // writing it themselves.
    SqlServersPageTest() { InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install"); }

    // Replaces the ini file of the template with the given text. A failed assertion ends this
    // helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void Start(const std::string& settings) {
        std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc) << settings;
        ASSERT_TRUE(window_.Load());
        window_.MakeTabVisible("Sql Servers");
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Starts at the SQL page and not at the window, so a control of the same name on another page
    // is not picked up by mistake.
    template <typename Control = QWidget>
    Control& Find(const char* name) {
        return FindIn<Control>(window_.SqlPage(), name);
    }
    void Click(const char* name) { ClickIn(window_.SqlPage(), name); }
    void Retype(const char* name, const QString& text) { RetypeIn(window_.SqlPage(), name, text); }
    // With no server shown it returns a marker text, so a failed comparison says so instead of
    // crashing. An absent setting and a blank one both read as empty here; Has tells them apart.
    std::string Value(const char* name) const {
        const Section* section = window_.SqlSection();
        return section ? section->GetValue(name) : "<nothing shown>";
    }
    // Tells whether the section holds an entry at all, even a blank one. Unlike Value it needs a
    // server to be shown.
    bool Has(const char* name) const { return window_.SqlSection()->GetSetting(name) != nullptr; }
    QString Selected(const char* list) { return Find<QComboBox>(list).currentText(); }

    test::TempFolder home_;
    RecordingPrompter prompter_;
    MainWindow window_{{home_.Path(), false, {}}, prompter_};
};

// Does not call Start: the controls, tags and captions are there as soon as the window is built,
// before settings are loaded. The list of stylesheets or mail servers would still be empty at this
// point, so just the fixed entries of the exception mode are checked.
TEST_F(SqlServersPageTest, ControlsCarryTheirTagsAndCaptions) {
    struct Case {
        const char* name;
        const char* tag;
        const char* caption;  // of a button; nullptr for others
    };
    const Case cases[] = {
        {"cmbSQLServer", "@Sql", nullptr},
        {"btnAddNewSqlServer", "AlwaysOn@Sql", "Add"},
        {"btnDeleteSqlSettings", "@Sql", "Delete"},
        {"btnTestSqlServer", "@Sql", "Test"},
        {"btnConfigure", "@Sql", "Configure"},
        {"lblConfiguredDB", "@Sql", nullptr},
        {"optText", "@Sql", "Text"},
        {"optHTML", "@Sql", "HTML"},
        {"chkAnsiAttachment", "@Sql", "Ansi Attachment"},
        {"chkEncodeHTML", "@Sql", "Encode HTML"},
        {"cmbStylesheet", "@Sql", nullptr},
        {"txtTimeout", "@Sql", nullptr},
        {"txtLineWidth", "@Sql", nullptr},
        {"optTrusted", ":Native@Sql", "Use Trusted Connection"},
        {"optSqlNative", "Native@Sql", "Use Sql Native Connection"},
        {"txtSqlUsername", "NativeMember@Sql", nullptr},
        {"txtSqlPassword", "NativeMember@Sql", nullptr},
        {"cmbPrimaryMailServer", "@Sql", nullptr},
        {"cmbSecondaryMailServer", "@Sql", nullptr},
        {"chkEmailWhenEmpty", "@Sql", "Email When Query Empty"},
        {"chkForceSetUser", "@Sql", "Force Set User"},
        {"txtProhibitedTokens", "@Sql", nullptr},
        {"txtRedirectAllEmailTo", "@Sql", nullptr},
        {"cmbExceptionMode", "@Sql", nullptr},
        {"cmbDriver", "@Sql", nullptr},
        {"txtDataSource", "@Sql", nullptr},
        {"txtMaxResultBytes", "@Sql", nullptr},
        {"txtAllowedAttachmentFolders", "@Sql", nullptr},
        {"txtAllowedContentHosts", "@Sql", nullptr},
        {"lblApiKey", "@Sql", nullptr},
        {"btnGenerateApiKey", "@Sql", "Generate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget& control = Find(c.name);
        EXPECT_EQ(TagOf(control), c.tag);
        if (c.caption != nullptr) {
            // Casting to a reference throws when the control is not a button, and the test
            // framework reports that as a failure.
            EXPECT_EQ(dynamic_cast<QAbstractButton&>(control).text(), c.caption);
        }
    }
    EXPECT_EQ(Find<QLineEdit>("txtSqlPassword").echoMode(), QLineEdit::Password);
    QComboBox& modes = Find<QComboBox>("cmbExceptionMode");
    ASSERT_EQ(modes.count(), 2);
    EXPECT_EQ(modes.itemText(0), "STOP");
    EXPECT_EQ(modes.itemText(1), "CONTINUE");
    QStringList headings;
    // The headings are found by their tag, and they have to come in the order in which
    // findChildren returns them.
    for (const QLabel* label : window_.SqlPage().findChildren<QLabel*>())
        if (TagOf(*label) == "Section@Sql") headings << label->text();
    EXPECT_EQ(headings, QStringList({"SQL Server Instance", "Appearence", "Database Connection", "Mail Servers",
                                     "Other Settings"}));
}

// The settings hold DEFAULT.CSS, relay and continue, while the lists hold default.css, Relay and
// CONTINUE. Loading therefore changes the section: the spelling of the list replaces the one in
// the file. Values the controls can show as they stand are left alone.
TEST_F(SqlServersPageTest, LoadingShowsEverySettingAndWritesBackWhatTheListsSelect) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kReports));
    EXPECT_TRUE(Find<QRadioButton>("optSqlNative").isChecked());
    EXPECT_TRUE(Find("txtSqlUsername").isEnabled());
    EXPECT_TRUE(Find<QRadioButton>("optHTML").isChecked());
    EXPECT_FALSE(Find<QCheckBox>("chkEncodeHTML").isChecked());
    EXPECT_TRUE(Find<QCheckBox>("chkAnsiAttachment").isChecked());
    EXPECT_EQ(Find<QLineEdit>("txtSqlUsername").text(), "reporter");
    EXPECT_EQ(Find<QLineEdit>("txtTimeout").text(), "45");
    EXPECT_EQ(Find<QLineEdit>("txtLineWidth").text(), "120");
    EXPECT_EQ(Find<QLineEdit>("txtProhibitedTokens").text(), "xp_");
    EXPECT_EQ(Find<QLineEdit>("txtRedirectAllEmailTo").text(), "dba@example.test");
    // The label joins two settings, the database and the access type, and ends with a blank that
    // belongs to the expected text.
    EXPECT_EQ(Find<QLabel>("lblConfiguredDB").text(), "master (public access) ");
    EXPECT_EQ(Find<QComboBox>("cmbDriver").currentText(), "postgresql");
    EXPECT_EQ(Find<QLineEdit>("txtDataSource").text(), "db.example.test:5432");
    EXPECT_EQ(Find<QLineEdit>("txtMaxResultBytes").text(), "1000");
    EXPECT_EQ(Find<QLineEdit>("txtAllowedAttachmentFolders").text(), "/srv/out");
    EXPECT_EQ(Find<QLineEdit>("txtAllowedContentHosts").text(), "intranet.example.test");
    EXPECT_EQ(Find<QLabel>("lblApiKey").text(), "No key");

    // Lists select their entry in any case and write its spelling back.
    EXPECT_EQ(Selected("cmbStylesheet"), "default.css");
    EXPECT_EQ(Selected("cmbPrimaryMailServer"), "Relay");
    EXPECT_EQ(Selected("cmbSecondaryMailServer"), "Backup");
    EXPECT_EQ(Selected("cmbExceptionMode"), "CONTINUE");
    EXPECT_EQ(Value("Stylesheet"), "default.css");
    EXPECT_EQ(Value("PrimaryMailServer"), "Relay");
    EXPECT_EQ(Value("ExceptionMode"), "CONTINUE");
    // Missing, these two get their defaults.
    EXPECT_TRUE(Find<QCheckBox>("chkEmailWhenEmpty").isChecked());
    EXPECT_FALSE(Find<QCheckBox>("chkForceSetUser").isChecked());
    // The defaults are written into the section and not merely shown, so loading a file without
    // these two settings changes the model.
    EXPECT_EQ(Value("EmailWhenQueryEmpty"), "1");
    EXPECT_EQ(Value("ForceSetUser"), "0");
    // What the controls show as stored stays as it was.
    EXPECT_EQ(Value("EncodeHTML"), "0");
    EXPECT_EQ(Value("ConnectionType"), "Sql");
    EXPECT_EQ(Value("Timeout"), "45");
    EXPECT_TRUE(prompter_.shown.empty());
}

// A name that is no longer in its list must survive loading. The stylesheet gone.css and the mail
// server Gone leave their lists without a selection, and the stored text stays, so viewing a
// server does not lose it.
TEST_F(SqlServersPageTest, ASectionWithoutValuesLoadsTheDefaultsAndKeepsNamesNotListed) {
    ASSERT_NO_FATAL_FAILURE(
        Start(kAdmin + kMail + "[SQL:Bare]\nPrimaryMailServer=Relay\nStylesheet=gone.css\nSecondaryMailServer=Gone\n"));
    EXPECT_EQ(Value("Stylesheet"), "gone.css");
    EXPECT_EQ(Value("SecondaryMailServer"), "Gone");
    EXPECT_EQ(Find<QLabel>("lblConfiguredDB").text(), "None");
    // Without a ConnectionType neither option is chosen, whereas a missing format shows as Text.
    EXPECT_FALSE(Find<QRadioButton>("optTrusted").isChecked());
    EXPECT_FALSE(Find<QRadioButton>("optSqlNative").isChecked());
    EXPECT_TRUE(Find<QRadioButton>("optText").isChecked());
    // The server encodes HTML unless told "0", so a blank shows ticked.
    EXPECT_TRUE(Find<QCheckBox>("chkEncodeHTML").isChecked());
    EXPECT_EQ(Find<QComboBox>("cmbStylesheet").currentIndex(), -1);
    EXPECT_EQ(Find<QComboBox>("cmbSecondaryMailServer").currentIndex(), -1);
    EXPECT_EQ(Find<QComboBox>("cmbExceptionMode").currentIndex(), -1);
    EXPECT_EQ(Value("EmailWhenQueryEmpty"), "1");
    EXPECT_EQ(Value("ForceSetUser"), "0");
    // Blank values the controls show as the server reads them add no entries.
    for (const char* name : {"DefaultFormat", "EncodeHTML", "AnsiAttachment", "ExceptionMode", "Timeout", "Driver", "ApiKey"})
        EXPECT_FALSE(Has(name)) << name;
}

// Starts from a section with few settings, so most of the values read back can only have come from
// the edits made here.
TEST_F(SqlServersPageTest, EachEditWritesItsSetting) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kArchive));
    // Has to come first. The boxes for the user name and the password belong to the native
    // connection and are disabled under the trusted one, where typing would not reach them.
    Click("optSqlNative");
    EXPECT_EQ(Value("ConnectionType"), "Sql");
    EXPECT_TRUE(Find("txtSqlPassword").isEnabled());
    struct Case {
        const char* box;
        const char* setting;
        const char* typed;
    };
    const Case boxes[] = {
        {"txtSqlUsername", "SqlUsername", "reporter"},
        {"txtSqlPassword", "SqlPassword", "secret"},
        {"txtTimeout", "Timeout", "60"},
        {"txtLineWidth", "Width", "80"},
        {"txtProhibitedTokens", "ProhibitedTokens", "xp_cmdshell"},
        {"txtRedirectAllEmailTo", "RedirectAllEmailTo", "dba@example.test"},
        {"txtDataSource", "DataSource", "db.example.test,1433"},
        {"txtMaxResultBytes", "MaxResultBytes", "1048576"},
        {"txtAllowedAttachmentFolders", "AllowedAttachmentFolders", "/srv/a,/srv/b"},
        {"txtAllowedContentHosts", "AllowedContentHosts", "10.0.0.0/8"},
    };
    // The text is stored just as it was typed, also where it holds a list such as /srv/a,/srv/b.
    for (const Case& c : boxes) {
        Retype(c.box, c.typed);
        EXPECT_EQ(Value(c.setting), c.typed) << c.box;
    }
    Click("optHTML");
    EXPECT_EQ(Value("DefaultFormat"), "HTML");
    Click("optTrusted");
    EXPECT_EQ(Value("ConnectionType"), "Trusted");
    EXPECT_FALSE(Find("txtSqlUsername").isEnabled());
    for (const auto& [box, setting] : {std::pair{"chkAnsiAttachment", "AnsiAttachment"},
                                       std::pair{"chkEncodeHTML", "EncodeHTML"},
                                       std::pair{"chkEmailWhenEmpty", "EmailWhenQueryEmpty"},
                                       std::pair{"chkForceSetUser", "ForceSetUser"}}) {
        auto& check = Find<QCheckBox>(box);
        // The boxes do not start alike: a blank EncodeHTML shows ticked and EmailWhenQueryEmpty
        // defaults to 1, while the other two start unticked. The test therefore compares with the
        // state before the click and then expects 1 for ticked and 0 for not.
        const bool before = check.isChecked();
        Click(box);
        EXPECT_NE(check.isChecked(), before) << box;
        EXPECT_EQ(Value(setting), check.isChecked() ? "1" : "0") << box;
    }
    auto& driver = Find<QComboBox>("cmbDriver");
    driver.setFocus();
    // What is typed into the driver list becomes the setting, letter for letter.
    QTest::keyClicks(&driver, "FreeTDS");
    EXPECT_EQ(Value("Driver"), "FreeTDS");
    auto& modes = Find<QComboBox>("cmbExceptionMode");
    modes.setFocus();
    QTest::keyClick(&modes, Qt::Key_Down);
    // Compares with whatever entry the key selected. The check for an empty text after it is
    // needed, because with nothing selected both sides would be empty and would match.
    EXPECT_EQ(Value("ExceptionMode"), modes.currentText().toStdString());
    EXPECT_FALSE(modes.currentText().isEmpty());
    EXPECT_TRUE(prompter_.shown.empty());
}

// Reports comes first and has no primary mail server, so the step down to Archive must be undone:
// the list goes back to index 0 and the section shown stays SQL:Reports.
TEST_F(SqlServersPageTest, LeavingAServerWithoutPrimaryMailServerIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + "[SQL:Reports]\nConnectionType=Trusted\n" + kArchive));
    auto& servers = Find<QComboBox>("cmbSQLServer");
    servers.setFocus();
    QTest::keyClick(&servers, Qt::Key_Down);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.Last().title, "Validation Errors");
    EXPECT_TRUE(prompter_.Last().text.startsWith("Settings for sever Reports need to be corrected: \r\n"));
    EXPECT_TRUE(prompter_.Last().text.contains("- Primary mail server must be provided"));
    EXPECT_EQ(servers.currentIndex(), 0);
    EXPECT_EQ(window_.SqlSection()->SectionName(), "SQL:Reports");

    // Once corrected, the other server comes up.
    auto& primary = Find<QComboBox>("cmbPrimaryMailServer");
    primary.setFocus();
    // Nothing was selected, so one step down takes the first mail server, which is enough to make
    // Reports valid.
    QTest::keyClick(&primary, Qt::Key_Down);
    servers.setFocus();
    QTest::keyClick(&servers, Qt::Key_Down);
    EXPECT_EQ(window_.SqlSection()->SectionName(), "SQL:Archive");
    // Still the message from the first attempt, so this time leaving was silent.
    EXPECT_EQ(prompter_.shown.size(), 1u);
}

// A letter is refused while it is being typed: the box goes back to the stored number and the
// setting keeps it. An empty box is accepted and stored as blank. The settings give each of the
// three boxes a number to fall back to.
TEST_F(SqlServersPageTest, NumberBoxesRefuseTextAndAcceptEmpty) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kReports));
    struct Case {
        const char* box;
        const char* setting;
        const char* stored;
        const char* refusal;
    };
    const Case cases[] = {
        {"txtTimeout", "Timeout", "45", "Timeout must be a number."},
        {"txtLineWidth", "Width", "120", "Line width must be a number."},
        {"txtMaxResultBytes", "MaxResultBytes", "1000", "Max result bytes must be a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        prompter_.shown.clear();
        auto& box = Find<QLineEdit>(c.box);
        box.setFocus();
        // Puts the cursor behind the number without selecting it, so the first letter would make
        // 45a out of 45 and not replace the number.
        box.end(false);
        QTest::keyClicks(&box, "abc");
        // Three letters are typed and each may be refused by itself, so the test asks for at least
        // one message and looks at the last.
        ASSERT_FALSE(prompter_.shown.empty());
        EXPECT_EQ(prompter_.Last().title, "Data Type Error");
        EXPECT_EQ(prompter_.Last().text, c.refusal);
        EXPECT_EQ(Find<QLineEdit>(c.box).text(), c.stored);
        EXPECT_EQ(Value(c.setting), c.stored);
        Retype(c.box, "");
        EXPECT_EQ(Value(c.setting), "");
    }
}

// The opener returns an optional outcome, and an empty one means that the dialog was cancelled.
// The test goes through a cancelled dialog, a name already taken, a new server, and a click that
// must not open the dialog at all.
TEST_F(SqlServersPageTest, AddTakesOverWhatTheSetupDialogConfigured) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kArchive));
    // The setup dialog is its own window; this seam is where the main window
    // connects it, so the test stands in for the user's answers there.
    std::optional<SetupRequest> asked;
    std::optional<SetupOutcome> answer;
    // Both variables are captured by reference, so a new value for the answer takes effect at the
    // next click and the last request can be inspected after it.
    window_.SqlPage().SetSetupDialogOpener([&](const SetupRequest& request) {
        asked = request;
        return answer;
    });

    Click("btnAddNewSqlServer");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->caption, "New Sql Server Instance");
    EXPECT_EQ(asked->existingServers, QStringList({"Archive"}));
    EXPECT_FALSE(asked->isServerReadOnly);
    // The answer was still empty, so the request was made but no server was added.
    EXPECT_EQ(window_.SqlPage().ListedNames(), QStringList({"Archive"}));

    // The name differs from Archive in case alone and is still refused as a duplicate.
    answer = SetupOutcome{"archive", "master", "Trusted", "", "", "public", 0, {}, {}, {}};
    Click("btnAddNewSqlServer");
    EXPECT_EQ(prompter_.Last().title, "Duplicate Entry");
    EXPECT_EQ(window_.SqlPage().ListedNames(), QStringList({"Archive"}));

    answer = SetupOutcome{"Sales", "pellora", "Sql", "mailer", "pw", "sysadmin", 1, "postgresql", "/run/postgresql:5432",
                          std::string(48, 'a')};
    Click("btnAddNewSqlServer");
    // The new server is put in front of Archive and becomes the one shown.
    EXPECT_EQ(window_.SqlPage().ListedNames(), QStringList({"Sales", "Archive"}));
    EXPECT_EQ(window_.SqlSection()->SectionName(), "SQL:Sales");
    // Some of these come from the outcome, such as the user name and the driver. Text, the timeout
    // of 300, the width of 0 and default.css are not in it, so the page has to supply them for a
    // new server.
    const std::pair<const char*, const char*> written[] = {
        {"ConnectionType", "Sql"}, {"SqlUsername", "mailer"}, {"SqlPassword", "pw"},
        {"ConfiguredDB", "pellora"}, {"AccessType", "sysadmin"}, {"AllowTempTables", "1"},
        {"DefaultFormat", "Text"}, {"Timeout", "300"}, {"Width", "0"}, {"Stylesheet", "default.css"},
        {"Driver", "postgresql"}, {"DataSource", "/run/postgresql:5432"},
    };
    EXPECT_EQ(window_.SqlSection()->GetValue("ApiKey"), std::string(48, 'a'));
    for (const auto& [name, value] : written) EXPECT_EQ(Value(name), value) << name;
    EXPECT_EQ(Find<QLabel>("lblConfiguredDB").text(), "pellora (sysadmin access) ");
    EXPECT_EQ(Selected("cmbStylesheet"), "default.css");
    EXPECT_TRUE(Find("txtSqlUsername").isEnabled());

    // A new server without a mail server may not be left for another one.
    answer = SetupOutcome{"Third", "master", "Trusted", "", "", "public", 0, {}, {}, {}};
    // Cleared so that a further call of the opener would show. Sales is still without a primary
    // mail server, and the page checks it before opening the dialog, so the prepared answer is not
    // used.
    asked.reset();
    Click("btnAddNewSqlServer");
    EXPECT_FALSE(asked.has_value());
    EXPECT_TRUE(prompter_.Last().text.contains("- Primary mail server must be provided"));
}

// The dialog gets the server's name as read only together with the database and connection
// settings. Of the outcome the page takes just the database, the access type and the temp tables
// setting.
TEST_F(SqlServersPageTest, ConfigureHandsOverTheShownServerAndTakesBackTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kReports));
    std::optional<SetupRequest> asked;
    std::optional<SetupOutcome> answer;
    // The main window's seam for the setup dialog, as in the test above.
    window_.SqlPage().SetSetupDialogOpener([&](const SetupRequest& request) {
        asked = request;
        return answer;
    });
    // The settings contain no password, so one is typed to see that the request carries what the
    // page holds at that moment, although it has not been saved.
    Retype("txtSqlPassword", "pw");
    Click("btnConfigure");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->caption, "Sql Server Instance Reports");
    EXPECT_EQ(asked->server, "Reports");
    EXPECT_TRUE(asked->isServerReadOnly);
    EXPECT_EQ(asked->database, "master");
    EXPECT_EQ(asked->accessType, "public");
    EXPECT_EQ(asked->allowTempTables, 1);
    EXPECT_EQ(asked->authenticationType, "Sql");
    EXPECT_EQ(asked->username, "reporter");
    EXPECT_EQ(asked->password, "pw");
    // The answer was still empty here, so a cancelled dialog leaves the configured database alone.
    EXPECT_EQ(Value("ConfiguredDB"), "master");

    // Offers Trusted with no user name on purpose of the last check: the section must still say
    // Sql afterwards.
    answer = SetupOutcome{"Reports", "reports", "Trusted", "", "", "sysadmin", 0, {}, {}, {}};
    Click("btnConfigure");
    EXPECT_EQ(Value("ConfiguredDB"), "reports");
    EXPECT_EQ(Value("AccessType"), "sysadmin");
    EXPECT_EQ(Value("AllowTempTables"), "0");
    EXPECT_EQ(Find<QLabel>("lblConfiguredDB").text(), "reports (sysadmin access) ");
    // The connection of the page is the page's own.
    EXPECT_EQ(Value("ConnectionType"), "Sql");
}

TEST_F(SqlServersPageTest, RefreshingTheMailServerListsReselects) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + "[SQL:Reports]\nConnectionType=Trusted\n"));
    EXPECT_EQ(Find<QComboBox>("cmbPrimaryMailServer").currentIndex(), -1);
    // With nothing selected, refreshing takes the first mail server of the list and writes it to
    // the section as well.
    Click("btnRefreshPrimaryMailServer");
    EXPECT_EQ(Selected("cmbPrimaryMailServer"), "Relay");
    EXPECT_EQ(Value("PrimaryMailServer"), "Relay");

    auto& backup = Find<QComboBox>("cmbSecondaryMailServer");
    // The second entry is Backup. Choosing it from code is stored just like a choice made by a
    // user.
    backup.setCurrentIndex(1);
    EXPECT_EQ(Value("SecondaryMailServer"), "Backup");
    window_.Model()->Add("MAIL:Another", SectionType::Mail);
    // The lists are filled anew from the model, so the selection has to be found again by name.
    // The third entry shows that the new server arrived, and both earlier choices must still
    // stand.
    window_.RefreshMailServerLists();
    EXPECT_EQ(backup.count(), 3);
    EXPECT_EQ(Selected("cmbSecondaryMailServer"), "Backup");
    EXPECT_EQ(Selected("cmbPrimaryMailServer"), "Relay");

    // Clearing removes the selection and writes a blank setting. No refresh follows here, since
    // that would select the first entry again for the primary list.
    Click("btnClearSecondaryMailServer");
    EXPECT_EQ(backup.currentIndex(), -1);
    EXPECT_EQ(Value("SecondaryMailServer"), "");
    Click("btnClearPrimaryMailServer");
    EXPECT_EQ(Value("PrimaryMailServer"), "");
}

// The ending must be .css in any case, so Zeta.CSS is listed while notes.txt and old.css.bak are
// not. The order ignores case too: a plain comparison of characters would put Zeta.CSS before
// beta.css.
TEST_F(SqlServersPageTest, StylesheetListHoldsTheCssFilesAndReselects) {
    home_.Write("HTMLStylesheets/Zeta.CSS", "");
    home_.Write("HTMLStylesheets/beta.css", "");
    home_.Write("HTMLStylesheets/notes.txt", "");
    home_.Write("HTMLStylesheets/old.css.bak", "");
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + "[SQL:Reports]\nPrimaryMailServer=Relay\nStylesheet=zeta.css\n"));
    auto& list = Find<QComboBox>("cmbStylesheet");
    QStringList listed;
    for (int i = 0; i < list.count(); ++i) listed << list.itemText(i);
    EXPECT_EQ(listed, QStringList({"beta.css", "default.css", "Zeta.CSS"}));
    EXPECT_EQ(Selected("cmbStylesheet"), "Zeta.CSS");

    // Not the first entry: found again by name where it now stands.
    home_.Write("HTMLStylesheets/alpha.css", "");
    Click("btnRefreshStylesheets");
    EXPECT_EQ(Selected("cmbStylesheet"), "Zeta.CSS");
    EXPECT_EQ(Value("Stylesheet"), "Zeta.CSS");

    // The first entry, or nothing, gives the first entry of the new list.
    list.setCurrentIndex(0);
    EXPECT_EQ(Value("Stylesheet"), "alpha.css");
    // Sorts before alpha.css, the entry selected now. Because that was the first entry, the
    // refresh goes to the new first one and does not follow the name.
    home_.Write("HTMLStylesheets/aaa.css", "");
    Click("btnRefreshStylesheets");
    EXPECT_EQ(Selected("cmbStylesheet"), "aaa.css");
    EXPECT_EQ(Value("Stylesheet"), "aaa.css");
    Click("btnClearStylesheet");
    EXPECT_EQ(Value("Stylesheet"), "");
    Click("btnRefreshStylesheets");
    EXPECT_EQ(Value("Stylesheet"), "aaa.css");
}

// No answer is prepared for the first click, so the prompter declines and both servers stay. After
// a confirmed deletion the remaining server is shown.
TEST_F(SqlServersPageTest, DeleteAsksFirst) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kArchive + kReports));
    Click("btnDeleteSqlSettings");
    EXPECT_EQ(prompter_.Last().title, "Delete Section");
    EXPECT_EQ(prompter_.Last().text, "Do you want to delete settings for server Archive?");
    EXPECT_EQ(window_.SqlPage().ListedNames(), QStringList({"Archive", "Reports"}));

    prompter_.answers = {Answer::Yes};
    Click("btnDeleteSqlSettings");
    EXPECT_EQ(window_.SqlPage().ListedNames(), QStringList({"Reports"}));
    EXPECT_EQ(window_.SqlSection()->SectionName(), "SQL:Reports");
    EXPECT_EQ(window_.Model()->NumOfSections(SectionType::Sql), 1u);

    // The earlier Yes was used up by its question, so the next deletion needs its own.
    prompter_.answers = {Answer::Yes};
    Click("btnDeleteSqlSettings");
    // With the last server gone there is no section to show. The label falls back to None and
    // Delete is disabled, while Add remains as the way to start again.
    EXPECT_EQ(window_.SqlSection(), nullptr);
    EXPECT_EQ(Find<QLabel>("lblConfiguredDB").text(), "None");
    EXPECT_FALSE(Find("btnDeleteSqlSettings").isEnabled());
    EXPECT_TRUE(Find("btnAddNewSqlServer").isEnabled());
}

TEST(SqlTestMailTextTest, ListsTheFactsOfTheTest) {
    // Filled by position, in the order in which the mail lists the facts. The time 17:05:09 has to
    // come out as 5:05:09 PM.
    const SqlTestMailFacts facts{"Reports", "dbhost", "master", "0.1.0", "Trusted", "Relay",
                                 QDateTime(QDate(2026, 3, 4), QTime(17, 5, 9))};
    EXPECT_EQ(SqlTestMailText(facts),
              "This is a test email generated by Pellora:\r\n\r\nSQL Instance Name: Reports\r\nServer Name: "
              "dbhost\r\nDefault Database: master\r\nPellora Version: 0.1.0\r\nSQL Connection: Trusted\r\n"
              "Mail Server: Relay\r\nSend On: 3/4/2026 5:05:09 PM");
    // Without a database the text is None, whatever access type is given.
    EXPECT_EQ(ConfiguredDatabaseText("", "public"), "None");
    EXPECT_EQ(ConfiguredDatabaseText("master", "public"), "master (public access) ");
}

// Goes through the steps of a test in order: save, ask for an address, call the database, report.
// The early part stops at one step after another, and the later part replaces the database call to
// see its arguments and each kind of result.
TEST_F(SqlServersPageTest, TestSavesFirstAsksForAnAddressAndReportsTheOutcome) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kReports));
    // Leaves an unsaved change, which is what makes the page ask about saving first.
    Retype("txtSqlPassword", "pw");

    // Declining to save stops before anything is asked.
    Click("btnTestSqlServer");
    EXPECT_TRUE(prompter_.Last().text.startsWith("Before testing, it's necessary to Save settings."));
    prompter_.shown.clear();

    // A database that cannot be reached (no such SQLite file here) is never
    // reported as a success.
    prompter_.answers = {Answer::Yes};
    prompter_.texts = {"dba@example.test"};
    Click("btnTestSqlServer");
    EXPECT_FALSE(window_.Model()->HasChanges());
    // The question about saving, the question for the address, and the error.
    ASSERT_EQ(prompter_.shown.size(), 3u);
    EXPECT_EQ(prompter_.shown[1].title, "Email Address");
    EXPECT_EQ(prompter_.shown[1].text, "Please enter an email address to send the test email to");
    EXPECT_EQ(prompter_.Last().title, "Connection Error");
    EXPECT_TRUE(prompter_.Last().text.startsWith("Could not open connection. Please make sure that the SQL server "
                                                 "name is spelled correctly"))
        << prompter_.Last().text.toStdString();

    // The database client's seam: what the page hands it, and each answer.
    std::optional<ProcedureTestCall> called;
    ProcedureTestResult result;
    // The sender returns a piece of work that is run later. The work holds its own copy of the
    // result, so it does not depend on the variable, which the loop below changes from case to
    // case.
    window_.SqlPage().SetProcedureTestSender([&](const ProcedureTestCall& call) {
        called = call;
        return ProcedureTestWork([answer = result] { return answer; });
    });
    struct Case {
        ProcedureTestResult result;
        const char* title;
        const char* text;
    };
    // The database's own words are added to the text in both failures, after a colon or on a new
    // line. Success has nothing to add.
    const Case cases[] = {
        {{ProcedureTestResult::Outcome::ProcedureFailed, "permission denied"}, "Test Failed",
         "Test Failed: permission denied"},
        {{ProcedureTestResult::Outcome::ConnectionFailed, "no route"}, "Connection Error",
         "Could not open connection. Please make sure that the SQL server name is spelled correctly and that the "
         "account you use to connect has sufficient permissions.\r\nno route"},
        {{ProcedureTestResult::Outcome::Sent, ""}, "Test Succeeded", "Email Sent"},
    };
    for (const Case& c : cases) {
        result = c.result;
        // The settings were saved before, so the question for the address comes first again. The
        // prompter hands out each text once, so every round needs a new one.
        prompter_.texts = {"dba@example.test"};
        Click("btnTestSqlServer");
        EXPECT_EQ(prompter_.Last().title, c.title);
        EXPECT_EQ(prompter_.Last().text, c.text);
    }
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->server, "Reports");
    // Follows from the ConnectionType Sql in the settings. The user name and password have to be
    // handed over with it.
    EXPECT_FALSE(called->trusted);
    EXPECT_EQ(called->username, "reporter");
    EXPECT_EQ(called->password, "pw");
    EXPECT_EQ(called->database, "master");
    EXPECT_EQ(called->recipients, "dba@example.test");
    EXPECT_EQ(called->subject, "Pellora: Test Email from SQL Server");
    EXPECT_TRUE(called->message.contains("SQL Instance Name: Reports\r\n"));
    // For a connection with a user name the mail names that user, not the word Sql.
    EXPECT_TRUE(called->message.contains("SQL Connection: reporter\r\n"));
    EXPECT_TRUE(called->message.contains("Mail Server: Relay\r\n"));

    // An empty answer stops; an address too long for the parameter never goes out.
    called.reset();
    prompter_.texts = {};
    Click("btnTestSqlServer");
    // One character more than allowed: 4001 where the message names 4000 as the limit.
    prompter_.texts = {QString(kProcedureTextLimit + 1, QLatin1Char('a'))};
    Click("btnTestSqlServer");
    EXPECT_FALSE(called.has_value());
    EXPECT_EQ(prompter_.Last().text, "Test Failed: The email address is longer than 4000 characters.");
}

// A database server that takes the connection and never answers: the test
// waits in the background with Cancel, and the window goes on answering.
TEST_F(SqlServersPageTest, TestOfAServerThatNeverAnswersCanBeCancelled) {
    test::SilentPort silent;
    // Spells out EmailWhenQueryEmpty and ForceSetUser. If they were missing, loading would write
    // their defaults into the section, the settings would count as changed, and the question about
    // saving would add a second message.
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + "[SQL:Silent]\nConnectionType=Trusted\nPrimaryMailServer=Relay\n"
                                  "Driver=postgresql\nDataSource=127.0.0.1:" + std::to_string(silent.Port()) +
                                  "\nTimeout=0\nConfiguredDB=postgres\nEmailWhenQueryEmpty=1\nForceSetUser=0\n"));
    prompter_.texts = {"dba@example.test"};
    bool answered = false;
    // Has to be set up before the click, because the click does not return until the test of the
    // server has ended. Cancel is pressed once the port has seen a connection, so the wait is
    // really under way.
    CancelTheWaitWhen(window_, [&] { return silent.Knocked(); }, answered);
    Click("btnTestSqlServer");
    EXPECT_TRUE(answered);
    // The question for the address is the only message: a test the user cancelled is not reported
    // as a failure.
    ASSERT_EQ(prompter_.shown.size(), 1u) << prompter_.Last().text.toStdString();
    EXPECT_EQ(prompter_.shown[0].title, "Email Address");
    EXPECT_FALSE(WaitIsShown(window_));
}

TEST_F(SqlServersPageTest, GenerateWritesAFreshKeyShownOnceAndSavedScrambled) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdmin + kMail + kReports));
    Click("btnGenerateApiKey");
    const std::string first = Value("ApiKey");
    // Two hexadecimal digits stand for one byte, hence twice the number of bytes.
    EXPECT_EQ(first.size(), 2 * kApiKeyBytes);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(prompter_.Last().title, "Api Key");
    EXPECT_TRUE(prompter_.Last().text.contains(QString::fromStdString(first)));
    EXPECT_EQ(Find<QLabel>("lblApiKey").text(), "A key is set");

    // Replacing a key is asked for; No keeps it.
    Click("btnGenerateApiKey");
    EXPECT_EQ(Value("ApiKey"), first);
    prompter_.answers = {Answer::Yes};
    Click("btnGenerateApiKey");
    const std::string second = Value("ApiKey");
    EXPECT_NE(second, first);
    EXPECT_EQ(second.size(), 2 * kApiKeyBytes);

    // Nowhere on the page does the key show.
    const QString key = QString::fromStdString(second);
    // Searches the whole window and not just this page. The label says that a key is set, but no
    // box or label may hold the key itself.
    for (const QLineEdit* box : window_.findChildren<QLineEdit*>()) EXPECT_FALSE(box->text().contains(key));
    for (const QLabel* label : window_.findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(key));

    ASSERT_TRUE(window_.SaveSettings());
    const std::string file = test::ReadFile(home_.Path() / "Pellora.ini");
    // The entry is in the file, but not with the key in plain text. A second reader working from
    // the same folder gets the key back, so the stored form can be reversed.
    EXPECT_EQ(file.find(second), std::string::npos);
    EXPECT_NE(file.find("ApiKey="), std::string::npos);
    Ini reread{InstallFolder(home_.Path())};
    reread.Load("Pellora.ini");
    EXPECT_EQ(reread.GetSection("SQL:Reports")->GetValue("ApiKey"), second);
}

// A set drops duplicates, so a hundred entries at the end mean that no two of the hundred keys
// were alike. The length of 48 digits stands for 24 bytes.
TEST(NewApiKeyTest, KeysAreLongHexAndNeverRepeat) {
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        const std::string key = NewApiKey();
        ASSERT_EQ(key.size(), 48u);
        ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
}  // namespace pellora::config
