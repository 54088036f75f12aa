/*
 * Drives the real main window over a temporary installation folder and checks what loading, saving
 * and closing do to the settings file, the model and the messages shown. The fixture fills the
 * folder and adds tagged probe controls, and a test then writes a settings text and loads it
 * through Load or StartUp. Edits go mostly through the Persist methods into the window's model,
 * and clicks on the Save and Exit buttons carry them towards the disk. Answers must be put into
 * the prompter before the click that asks, because the questions come up during that click.
 * Results are read from three places: the window's own sections, the list of recorded messages,
 * and the files themselves.
 */
#include "config/window/MainWindow.h"
#include "config/window/MailServersPage.h"
#include "config/window/QueuesPage.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "server/settings/Installation.h"
#include "support/TempFolder.h"
#include "WindowDriver.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;

// A mail section that passes validation as it stands. Tests make it invalid by changing one value,
// and several search for its sender address in the file text, so that address must occur once only
// in kComplete.
const std::string kMailSection =
    "[MAIL:Relay]\nSendMethod=2\nRemoteServerName=smtp.example.test\nRemoteServerPort=25\n"
    "AuthenticationMethod=0\nSenderEmail=pellora@example.test\nConnectionTimeout=30\n";
// With the two values the SQL page writes back when they are missing, so
// that showing it changes nothing.
const std::string kSqlSection =
    "[SQL:Reports]\nConnectionType=Trusted\nPrimaryMailServer=Relay\nEmailWhenQueryEmpty=1\nForceSetUser=0\n";
const std::string kAdminOnly = "[ADMIN:Pellora]\nDebug=false\n";
const std::string kComplete = kAdminOnly + kMailSection + kSqlSection;

// Turns a missing section into an empty name, so that a comparison with an expected name fails
// with a readable message instead of following a null pointer.
std::string NameOf(const Section* section) { return section ? section->SectionName() : ""; }

// A window over a fresh installation folder made from the shipped template,
// with a plain control and an "AlwaysOn" one on the mail and SQL pages.
class StartUpTest : public testing::Test {
protected:
    // The members exist before this body runs, so the window is constructed over a still empty
    // folder and the template is copied in afterwards. That works because the settings are read
    // only when a test calls Load or StartUp. The probes must be added before that call, since it
    // switches controls on or off by their tags.
    StartUpTest() {
        InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install");
        AddProbe(window_.MailPage(), "mailEdit", "@Mail");
        AddProbe(window_.MailPage(), "mailAdd", "AlwaysOn@Mail");
        AddProbe(window_.SqlPage(), "sqlEdit", "@Sql");
    }

    fs::path SettingsFile() const { return home_.Path() / "Pellora.ini"; }
    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement and the next read sees the full text.
    void WriteSettings(const std::string& text) const { std::ofstream(SettingsFile(), std::ios::trunc) << text; }

    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop as well. The wait for exposure
    // lets the later clicks reach a window that is really on the screen.
    void Start(const std::string& settings) {
        WriteSettings(settings);
        ASSERT_TRUE(window_.Load());
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Throws the name that was not found, so a renamed control fails the test with that name in
    // the message rather than through a null reference.
    QWidget& Control(const char* name) {
        auto* control = window_.findChild<QWidget*>(name);
        if (!control) throw std::runtime_error(name);
        return *control;
    }
    // The cast to a reference throws std::bad_cast when the named control is not a push button.
    void Click(const char* button) { QTest::mouseClick(&dynamic_cast<QPushButton&>(Control(button)), Qt::LeftButton); }
    QWidget* ShownPage() { return window_.findChild<QTabWidget*>("tabMain")->currentWidget(); }

    // Loads the folder into a separate model, so the value comes from the disk and not from the
    // window's memory. The marker text keeps a missing section apart from a value that is empty.
    std::string ReadBack(const std::string& section, const std::string& name) const {
        Ini model{InstallFolder(home_.Path())};
        model.Load("Pellora.ini");
        const Section* found = model.GetSection(section);
        return found ? found->GetValue(name) : "<no section>";
    }

    // The order of these three matters: the window is built from the folder and the prompter, so
    // it has to be declared last. It is then also destroyed first, while both still exist.
    test::TempFolder home_;
    RecordingPrompter prompter_;
    MainWindow window_{{home_.Path(), false, {}}, prompter_};

private:
    // The page becomes the parent and so owns the control and deletes it. The object name is what
    // Control searches for, and the tag decides which section switches the control on.
    static void AddProbe(QWidget& page, const char* name, const char* tag) {
        auto* control = new QLineEdit(&page);
        control->setObjectName(name);
        SetTag(*control, tag);
    }
};

TEST_F(StartUpTest, FirstStartWithOnlyTheAdministrationSectionStartsBrandNew) {
    ASSERT_NO_FATAL_FAILURE(Start(kAdminOnly));
    EXPECT_EQ(ShownPage(), &window_.MailPage());
    // Both mail probes sit on the same page and differ only in their tags: "@Mail" goes off
    // without a mail section, while "AlwaysOn@Mail" stays on so that a first server can be added.
    EXPECT_FALSE(Control("mailEdit").isEnabled());
    EXPECT_FALSE(Control("sqlEdit").isEnabled());
    EXPECT_TRUE(Control("mailAdd").isEnabled());
    EXPECT_FALSE(Control("btnSave").isEnabled());
    EXPECT_TRUE(Control("btnHelp").isEnabled());
    EXPECT_TRUE(Control("btnExit").isEnabled());
    EXPECT_EQ(window_.MailSection(), nullptr);
    EXPECT_EQ(window_.SqlSection(), nullptr);
    EXPECT_EQ(window_.QueueSection(), nullptr);
    ASSERT_NE(window_.AdminSection(), nullptr);
    EXPECT_EQ(window_.AdminSection()->SectionName(), "ADMIN:Pellora");

    // A page without a section has nothing to write to.
    window_.PersistMailSetting("SenderEmail", "x@example.test");
    EXPECT_FALSE(window_.Model()->HasChanges());
    EXPECT_TRUE(prompter_.shown.empty());
}

// Runs all cases on one window, so each StartUp must also undo what the one before it left behind.
// The mail probe goes on, off and on again, and the shown page moves from mail to SQL and back.
TEST_F(StartUpTest, EachPageShowsTheFirstSectionOfItsKind) {
    struct Case {
        std::string settings;
        QWidget* page;
        const char* mail;
        const char* sql;
    };
    // The first case has two mail sections and expects Relay, which comes first in the file. The
    // second has no mail section, so the SQL page is opened instead.
    const Case cases[] = {
        {kComplete + "[MAIL:Backup]\nSenderEmail=b@example.test\n", &window_.MailPage(), "MAIL:Relay", "SQL:Reports"},
        {kAdminOnly + kSqlSection, &window_.SqlPage(), nullptr, "SQL:Reports"},
        {kAdminOnly + kMailSection, &window_.MailPage(), "MAIL:Relay", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        window_.StartUp();
        EXPECT_EQ(ShownPage(), c.page);
        // A null name in the table stands for no section and is turned into the empty text that
        // NameOf returns for a null section.
        EXPECT_EQ(NameOf(window_.MailSection()), c.mail ? c.mail : "");
        EXPECT_EQ(NameOf(window_.SqlSection()), c.sql ? c.sql : "");
        EXPECT_EQ(Control("mailEdit").isEnabled(), c.mail != nullptr);
        EXPECT_EQ(Control("sqlEdit").isEnabled(), c.sql != nullptr);
        EXPECT_TRUE(Control("btnSave").isEnabled());
    }
}

TEST_F(StartUpTest, ASettingsFileThatDoesNotLoadLeavesWhatWasShown) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "kept@example.test");
    // A key before any section header makes the load fail. The model already in the window, with
    // its unsaved edit, has to outlive the exception, so it may not be given up before the new one
    // has been read.
    WriteSettings("Key=value\n");
    EXPECT_THROW(window_.StartUp(), std::exception);
    ASSERT_NE(window_.MailSection(), nullptr);
    EXPECT_EQ(window_.MailSection()->GetValue("SenderEmail"), "kept@example.test");
}

TEST_F(StartUpTest, SaveOfAnInvalidModelShowsTheErrorsAndWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "");
    window_.PersistSqlSetting("PrimaryMailServer", "Other");
    // Read after the edits and before the click, so the comparison below covers exactly what Save
    // did.
    const std::string before = test::ReadFile(SettingsFile());
    Click("btnSave");
    // Stops the test here if the count is wrong, because the lines below index into the list.
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.shown[0].title, "Validation Errors");
    EXPECT_EQ(prompter_.shown[0].text, "Please correct the following errors: \r\n" +
                                           QString::fromStdString(window_.Model()->ValidationError()));
    EXPECT_TRUE(prompter_.shown[0].text.contains("- Sender's email must be provided"));
    EXPECT_EQ(test::ReadFile(SettingsFile()), before);
    // The rejected edits stay pending, so the user can correct them and save again.
    EXPECT_TRUE(window_.Model()->HasChanges());
}

TEST_F(StartUpTest, SaveOfAValidModelWritesEveryPage) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "reports@example.test");
    // No section in kComplete is called MAIL:Backup, and the save is still expected to go through:
    // the name of a mail server without a section does not block it.
    window_.PersistSqlSetting("PrimaryMailServer", "Backup");
    window_.PersistAdminSetting("SchedulerUsername", "ops");
    Click("btnSave");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].icon, MessageIcon::Information);
    EXPECT_EQ(prompter_.shown[0].title, "Settings");
    EXPECT_EQ(prompter_.shown[0].text, "Settings Saved");
    EXPECT_FALSE(window_.Model()->HasChanges());
    // One value from each of the three sections is read back, which shows that a single Save
    // writes them together and not just the page in view.
    EXPECT_EQ(ReadBack("MAIL:Relay", "SenderEmail"), "reports@example.test");
    EXPECT_EQ(ReadBack("SQL:Reports", "PrimaryMailServer"), "Backup");
    EXPECT_EQ(ReadBack("ADMIN:Pellora", "SchedulerUsername"), "ops");
}

TEST_F(StartUpTest, AFailedWriteIsShownAndKeepsTheChanges) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "reports@example.test");
    // A folder where the settings file was: no write can replace it.
    fs::remove(SettingsFile());
    // The file has to be removed first, since a directory cannot be created under a name that a
    // regular file holds.
    fs::create_directory(SettingsFile());
    // That is a change made elsewhere, too: saved over, the write fails.
    prompter_.answers = {Answer::Yes};
    Click("btnSave");
    // First the question about the changed file, then the error. The model must still report its
    // changes after the failure, or a later close would lose them without asking.
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[0].title, "Changed Elsewhere");
    EXPECT_EQ(prompter_.shown[1].icon, MessageIcon::Error);
    EXPECT_EQ(prompter_.shown[1].title, "Pellora Configuration");
    EXPECT_FALSE(prompter_.shown[1].text.isEmpty());
    EXPECT_TRUE(window_.Model()->HasChanges());
}

TEST_F(StartUpTest, ClosingWithChangesAsksAndFollowsTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "changed@example.test");
    const std::string before = test::ReadFile(SettingsFile());

    // Cancel stops the close and leaves the edit in the model, which is why the second click on
    // Exit has something to ask about again.
    prompter_.answers = {Answer::Cancel};
    Click("btnExit");
    EXPECT_TRUE(window_.isVisible());
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].title, "Save Changes");
    EXPECT_EQ(prompter_.shown[0].text, "Would you like to save changes?");

    // No closes the window and drops the edit; the file must read as it did before.
    prompter_.answers = {Answer::No};
    Click("btnExit");
    EXPECT_FALSE(window_.isVisible());
    EXPECT_EQ(test::ReadFile(SettingsFile()), before);
}

TEST_F(StartUpTest, ClosingWithChangesAndYesSavesAndCloses) {
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    window_.PersistMailSetting("SenderEmail", "changed@example.test");
    prompter_.answers = {Answer::Yes};
    Click("btnExit");
    EXPECT_FALSE(window_.isVisible());
    // The question comes first and the success message second. The file is read back as well,
    // because the message alone does not prove that the write took place.
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[1].text, "Settings Saved");
    EXPECT_EQ(ReadBack("MAIL:Relay", "SenderEmail"), "changed@example.test");
}

TEST_F(StartUpTest, ClosingWithAQueueLackingDaysKeepsTheWindowOpen) {
    // The copy has to be in place before Start, which reads the queue definitions. The default
    // definition is not itself listed as a queue, so without the copy QueueSection would be null.
    fs::copy_file(home_.Path() / "QUEUEDefinitions" / "defaultQUEUE.xml",
                  home_.Path() / "QUEUEDefinitions" / "Nightly.xml");
    ASSERT_NO_FATAL_FAILURE(Start(kComplete));
    // Queues need the scheduler's account. With it filled in, the missing days are what the
    // validation has left to complain about.
    window_.PersistAdminSetting("SchedulerUsername", "ops");
    window_.PersistAdminSetting("SchedulerPassword", "secret");
    ASSERT_NE(window_.QueueSection(), nullptr);
    window_.PersistQueueSetting("frequency", "weekly");
    // Yes asks for a save, the save fails validation, and so the close is called off. Otherwise
    // the window would go away with the edits unsaved.
    prompter_.answers = {Answer::Yes};
    Click("btnExit");
    EXPECT_TRUE(window_.isVisible());
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[1].title, "Validation Errors");
    EXPECT_TRUE(prompter_.shown[1].text.contains("- Weekly frequency is selected, but no days have been specified"));
    EXPECT_TRUE(window_.Model()->HasChanges());
}

TEST_F(StartUpTest, ClosingWithoutServersAsksWhetherToExitAnyway) {
    struct Case {
        std::string settings;
        QString title;
        QString kind;
    };
    // Each case leaves out one kind of server and expects the question to name that kind. Nothing
    // is edited, so no question about saving comes before it.
    const Case cases[] = {
        {kAdminOnly + kSqlSection, "Incomplete Mail Server Configuration", "Mail Servers"},
        {kAdminOnly + kMailSection, "Incomplete SQL Server Configuration", "SQL Servers"},
    };
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        WriteSettings(c.settings);
        window_.StartUp();
        // The list keeps growing over the cases: the first one leaves three questions behind, for
        // No, Cancel and Yes. Emptying it lets the count of two and the index 0 below refer to
        // this case alone.
        prompter_.shown.clear();
        for (Answer keepOpen : {Answer::No, Answer::Cancel}) {
            prompter_.answers = {keepOpen};
            Click("btnExit");
            EXPECT_TRUE(window_.isVisible());
        }
        ASSERT_EQ(prompter_.shown.size(), 2u);
        EXPECT_EQ(prompter_.shown[0].title, c.title);
        EXPECT_EQ(prompter_.shown[0].text, "You do not have any " + c.kind +
                                               " configured. Pellora will not be able to function in this "
                                               "configuration. Do you really want to exit?");
        prompter_.answers = {Answer::Yes};
        Click("btnExit");
        EXPECT_FALSE(window_.isVisible());
        // The Yes above closed the window, and the next case needs it visible again before it can
        // click Exit.
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }
}

// Someone edits the file while the window is open: Save asks, and each
// answer does what it says.
TEST_F(StartUpTest, AFileChangedElsewhereIsNotSavedOverWithoutAsking) {
    const std::string theirs = kAdminOnly + kMailSection + kSqlSection + "; added by hand\n";
    for (const Answer answer : {Answer::Cancel, Answer::No, Answer::Yes}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // Starts every round from the same file and a fresh model. Without this the edit that
        // Cancel keeps would run on into the round for No.
        WriteSettings(kComplete);
        window_.StartUp();
        prompter_.shown.clear();
        window_.PersistMailSetting("SenderEmail", "ours@example.test");
        // Written after the window has loaded, so the file no longer matches what it read. The two
        // texts differ only by a comment line at the end, and even that must make Save ask.
        WriteSettings(theirs);
        prompter_.answers = {answer};
        Click("btnSave");
        // The count depends on the answer, as Yes is followed by a success message, so only the
        // first entry is required here.
        ASSERT_GE(prompter_.shown.size(), 1u);
        EXPECT_EQ(prompter_.shown[0].title, "Changed Elsewhere");
        EXPECT_TRUE(prompter_.shown[0].text.contains(QString::fromStdString(SettingsFile().string())));
        const std::string now = test::ReadFile(SettingsFile());
        switch (answer) {
            case Answer::Cancel:
                EXPECT_EQ(now, theirs);
                EXPECT_EQ(window_.MailSection()->GetValue("SenderEmail"), "ours@example.test");
                break;
            // No gives up our edit and takes the file as it now is: the sender is back to the
            // address in the file and nothing is pending.
            case Answer::No:
                EXPECT_EQ(now, theirs);
                EXPECT_FALSE(window_.Model()->HasChanges());
                EXPECT_EQ(window_.MailSection()->GetValue("SenderEmail"), "pellora@example.test");
                break;
            case Answer::Yes: {
                std::string expected = theirs;
                // Yes merges rather than overwrites: the line added by hand stays, and only the
                // edited value changes. The old address is 20 characters long, so exactly that is
                // replaced.
                expected.replace(expected.find("pellora@example.test"), 20, "ours@example.test");
                EXPECT_EQ(now, expected);
                EXPECT_EQ(prompter_.Last().text, "Settings Saved");
                // Saved, the file is ours again: the next Save does not ask.
                window_.PersistMailSetting("SenderEmail", "again@example.test");
                prompter_.shown.clear();
                Click("btnSave");
                ASSERT_EQ(prompter_.shown.size(), 1u);
                EXPECT_EQ(prompter_.shown[0].text, "Settings Saved");
                break;
            }
        }
    }
}

// One bad section and one bad queue definition: the window opens the rest
// and says what it left out, with file, line and reason.
TEST_F(StartUpTest, WhatCannotBeReadIsToldAndTheRestOpens) {
    const fs::path queues = home_.Path() / "QUEUEDefinitions";
    fs::copy_file(queues / "defaultQUEUE.xml", queues / "Nightly.xml");
    std::ofstream(queues / "Broken.xml") << "<queue\n title=\"x\n";
    const std::string settings = kComplete + "[MAIL:Bad]\nSendMethod=2\nno equals sign\n";
    ASSERT_NO_FATAL_FAILURE(Start(settings));
    // Both faults are gathered into one message, so opening a folder with several of them does not
    // bring up a row of dialogs.
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.shown[0].title, "Settings Not Read");
    const QString text = prompter_.shown[0].text;
    EXPECT_TRUE(text.contains(QString::fromStdString(SettingsFile().string()) + ", line 17: MAIL:Bad: error 50110"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString((queues / "Broken.xml").string()) + ", line 2: QUEUE:Broken: "))
        << text.toStdString();
    EXPECT_EQ(window_.MailPage().ListedNames(), QStringList{"Relay"});
    EXPECT_EQ(window_.QueuePage().ListedNames(), QStringList{"Nightly"});
    EXPECT_EQ(NameOf(window_.SqlSection()), "SQL:Reports");
    // Saving the rest leaves what was not read as it was.
    window_.PersistMailSetting("SenderEmail", "ops@example.test");
    // Nightly was read and is part of the model, so the scheduler's account must be there for the
    // save to pass validation.
    window_.PersistAdminSetting("SchedulerUsername", "ops");
    window_.PersistAdminSetting("SchedulerPassword", "secret");
    Click("btnSave");
    EXPECT_EQ(prompter_.Last().text, "Settings Saved");
    EXPECT_NE(test::ReadFile(SettingsFile()).find("[MAIL:Bad]\nSendMethod=2\nno equals sign\n"), std::string::npos);
    EXPECT_EQ(test::ReadFile(queues / "Broken.xml"), "<queue\n title=\"x\n");
}

// Sections as people write them: comments, a ";" inside a value, values
// left to their defaults, a list entry in another case, an NTLM user without
// a sparse queue. Looking at every one of them changes nothing.
TEST_F(StartUpTest, ViewingHandWrittenSectionsChangesNothing) {
    std::string settings =
        "; written by hand\n[ADMIN:Pellora]\nDebug=false\n\n"
        "[MAIL:Relay]\n; the relay\nSendMethod=2\nRemoteServerName=smtp.example.test\nRemoteServerPort=25\n"
        "SenderEmail=pellora@example.test ; reports\nConnectionTimeout=30\n\n"
        "[MAIL:Inner]\nSendMethod=2\nRemoteServerName=inner.example.test\nRemoteServerPort=25\n"
        "AuthenticationMethod=1\nUsername=reporter\nSenderEmail=inner@example.test\nConnectionTimeout=30\n"
        "[SQL:Reports]\nConnectionType=Trusted\nPrimaryMailServer=relay\nSecondaryMailServer=Inner\n"
        "ProhibitedTokens=xp_;sp_\n"
        "[SQL:Other]\nConnectionType=Trusted\nPrimaryMailServer=Inner\nExceptionMode=continue\n";
    fs::copy_file(home_.Path() / "QUEUEDefinitions" / "defaultQUEUE.xml",
                  home_.Path() / "QUEUEDefinitions" / "Nightly.xml");
    const fs::path queueFile = home_.Path() / "QUEUEDefinitions" / "Sparse.xml";
    std::ofstream(queueFile) << "<?xml version=\"1.0\"?>\n<queue frequency=\"daily\" title=\"Sparse\"/>\n";
    // The scheduler's account, which queues need, with its password scrambled.
    WriteSettings(settings);
    {
        // Uses a model of its own, so that the account is already on disk when the window loads
        // and does not count as a change made there.
        Ini model{InstallFolder(home_.Path())};
        model.Load("Pellora.ini");
        model.GetSection("ADMIN:Pellora")->SetValue("SchedulerUsername", "ops");
        model.GetSection("ADMIN:Pellora")->SetValue("SchedulerPassword", "secret");
        model.Save();
    }
    // Saving rewrote the file with the account in it, so the expected text must be taken from the
    // disk and not from the literal above.
    settings = test::ReadFile(SettingsFile());
    ASSERT_NO_FATAL_FAILURE(Start(settings));
    const std::string queueBefore = test::ReadFile(queueFile);
    struct Page {
        const char* tab;
        const char* selector;
    };
    for (const Page& page : {Page{"Mail Servers", "cmbMailServer"}, Page{"Sql Servers", "cmbSQLServer"},
                             Page{"Queues", "cmbQueues"}}) {
        window_.MakeTabVisible(page.tab);
        auto* selector = window_.findChild<QComboBox*>(page.selector);
        ASSERT_NE(selector, nullptr) << page.selector;
        ASSERT_EQ(selector->count(), 2) << page.selector;
        // Position 0 is already selected after the load, and a combo box does not signal a change
        // to the index it has. Going to 1 first and then to 0 makes both entries really load.
        for (int position : {1, 0}) {
            selector->setCurrentIndex(position);
            EXPECT_EQ(selector->currentIndex(), position) << page.selector;
        }
    }
    // Goes through the sections one by one first, so a failure names the section that was changed
    // by looking at it.
    for (const auto& section : *window_.Model())
        EXPECT_FALSE(section->HasChanges()) << section->SectionName();
    EXPECT_FALSE(window_.Model()->HasChanges());
    // Saving without a change still reports success, but both files must come out byte for byte
    // the same.
    Click("btnSave");
    EXPECT_EQ(prompter_.Last().text, "Settings Saved");
    EXPECT_EQ(test::ReadFile(SettingsFile()), settings);
    EXPECT_EQ(test::ReadFile(queueFile), queueBefore);

    // A real change writes its section only.
    window_.MakeTabVisible("Mail Servers");
    window_.findChild<QComboBox*>("cmbMailServer")->setCurrentIndex(1);
    ASSERT_EQ(NameOf(window_.MailSection()), "MAIL:Inner");
    // Goes through the edit field itself rather than PersistMailSetting, so the way from typing to
    // the model is covered too.
    RetypeIn(window_, "txtSenderEmail", "ops@example.test");
    Click("btnSave");
    std::string expected = settings;
    // The server name inner.example.test has a dot where the address has an @, so the search lands
    // on the sender. The address is 18 characters long.
    expected.replace(expected.find("inner@example.test"), 18, "ops@example.test");
    EXPECT_EQ(test::ReadFile(SettingsFile()), expected);
}

// $PELLORA_HOME for the length of a test.
class HomeVariable {
public:
    // Copies the old value before the variable is touched, since the pointer from getenv may no
    // longer be valid after setenv. An empty folder means that the variable is to be unset.
    explicit HomeVariable(const fs::path& folder) {
        if (const char* old = std::getenv("PELLORA_HOME")) old_ = old;
        if (folder.empty())
            unsetenv("PELLORA_HOME");
        else
            setenv("PELLORA_HOME", folder.c_str(), 1);
    }
    // Runs on every way out of the scope, also when an ASSERT returns early. The environment
    // belongs to the whole process, so a value left behind would reach later tests.
    ~HomeVariable() {
        if (old_)
            setenv("PELLORA_HOME", old_->c_str(), 1);
        else
            unsetenv("PELLORA_HOME");
    }
    // A copy would restore the variable a second time, possibly after another object had set it.
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;

private:
    // Empty when the variable was not set at all, which is different from being set to an empty
    // text.
    std::optional<std::string> old_;
};

TEST_F(StartUpTest, LocationCheckAsksWhenPelloraHomeNamesAnotherFolder) {
    WriteSettings(kComplete);
    test::TempFolder elsewhere;
    const QString question = "While this utility is started in " + QString::fromStdString(home_.Path().string()) +
                             ", the server uses " + QString::fromStdString(elsewhere.Path().string()) +
                             " ($PELLORA_HOME): the settings edited here are not the ones it reads. Open " +
                             QString::fromStdString(home_.Path().string()) + " anyway?";
    struct Case {
        fs::path variable;
        int questions;
        Answer answer;
        bool opens;
    };
    // The cases that expect no question still hold the answer No. Were one asked after all, the
    // window would refuse to open and the check of Load would fail as well.
    const Case cases[] = {
        {elsewhere.Path(), 1, Answer::No, false},
        {elsewhere.Path(), 1, Answer::Yes, true},
        // The same folder spelt another way is the same folder.
        {home_.Path() / "QUEUEDefinitions" / "..", 0, Answer::No, true},
        {{}, 0, Answer::No, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.string());
        // Must be set before the window below is built and loaded, and lasts until the end of this
        // round.
        const HomeVariable variable(c.variable);
        RecordingPrompter prompter;
        prompter.answers = {c.answer};
        MainWindow window(StartOptions(home_.Path().string(), false), prompter);
        EXPECT_EQ(window.Load(), c.opens);
        // A refused location leaves the window without a model, so nothing from the wrong folder
        // can be edited.
        EXPECT_EQ(window.Model() != nullptr, c.opens);
        ASSERT_EQ(prompter.shown.size(), static_cast<std::size_t>(c.questions));
        if (c.questions == 0) continue;
        EXPECT_EQ(prompter.shown[0].icon, MessageIcon::Warning);
        EXPECT_EQ(prompter.shown[0].title, "Wrong Location");
        EXPECT_EQ(prompter.shown[0].text, question);
    }
    // Without --home the program opens the folder the server uses.
    const HomeVariable variable(home_.Path());
    EXPECT_EQ(StartOptions(std::nullopt, false).home, home_.Path());
}

}  // namespace
}  // namespace pellora::config
