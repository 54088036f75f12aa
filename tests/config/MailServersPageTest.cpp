/*
 * Drives the mail server controls of the main window with simulated clicks and keys, and compares
 * the boxes, the settings model, the recorded prompts and the saved Pellora.ini. The fixture fills
 * a temporary installation; Start then writes the settings file, loads it and shows the window,
 * and has to run before a control is used. What the user would answer is queued in the recording
 * prompter before the click that leads to the question. The tests of the Test button let the
 * window talk to loopback SMTP, token and silent endpoints, whose ports go into the settings
 * passed to Start.
 */
#include "config/window/MailServersPage.h"
#include "config/window/MainWindow.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "WindowDriver.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TokenEndpoint.h"
#include "support/TempFolder.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;

// Start puts this section ahead of the settings it is given, so Start("") yields a file that has a
// section but no mail server.
const std::string kAdmin = "[ADMIN:Pellora]\nDebug=false\n";

// A remote, anonymous mail server section; `changes` ("Name=value" lines)
// replace or add settings.
std::string MailSection(const std::string& name, const std::string& changes = "") {
    // The map holds one value per key, so a change overwrites its default instead of adding a
    // second line: "RemoteServerPort=587" leaves a single port line, with 587 in place of 25.
    std::map<std::string, std::string> settings = {
        {"SendMethod", "2"},          {"RemoteServerName", "127.0.0.1"},         {"RemoteServerPort", "25"},
        {"AuthenticationMethod", "0"}, {"SenderEmail", "pellora@example.test"}, {"ConnectionTimeout", "30"}};
    std::istringstream lines(changes);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first '=', so a value may itself contain that character. A line
        // without one is skipped.
        const auto equals = line.find('=');
        if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The text starts with its own header and ends in a newline, so sections can be joined with +
    // to describe several servers.
    std::string text = "[MAIL:" + name + "]\n";
    for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
    return text;
}

// The window over a fresh installation, driven on its mail servers page.
class MailPageTest : public testing::Test {
protected:
    // The members already exist when this body runs, so the window is given the folder's path
    // before the folder is filled. That works out because the settings are loaded later, in Start.
    MailPageTest() { InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install"); }

    // Can be called again within a test: the file is truncated and loaded into the same window.
    // The ASSERT macros return from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Start(const std::string& settings) {
        // The stream is a temporary, destroyed at the end of this statement. The file is therefore
        // flushed and closed before Load reads it.
        std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc) << kAdmin << settings;
        ASSERT_TRUE(window_.Load());
        window_.show();
        // The tests go on to set keyboard focus and click, so wait until the window is really on
        // screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Without a type argument the control comes back as a plain QWidget, which is enough for
    // isEnabled and hasFocus. Reading text or an index needs the concrete class.
    template <typename Control = QWidget>
    Control& Find(const char* name) {
        return FindIn<Control>(window_, name);
    }
    void Click(const char* name) { ClickIn(window_, name); }
    void Type(const char* name, const QString& text) { RetypeIn(window_, name, text); }
    // Reads the window's model in memory, saved or not. The marker text keeps "no server is shown"
    // apart from a setting that is empty.
    std::string Shown(const char* setting) const {
        const Section* section = window_.MailSection();
        return section ? section->GetValue(setting) : "<none shown>";
    }
    // Loads the file into a separate model, so an unsaved change in the window cannot satisfy a
    // check. A missing section gives "<no section>", a result distinct from an empty value.
    std::string ReadBack(const std::string& section, const std::string& setting) const {
        Ini model{InstallFolder(home_.Path())};
        model.Load("Pellora.ini");
        const Section* found = model.GetSection(section);
        return found ? found->GetValue(setting) : "<no section>";
    }

    // The order of these members matters: the window is built from the folder's path and the
    // prompter, so it is declared after them and destroyed before them.
    test::TempFolder home_;
    RecordingPrompter prompter_;
    MainWindow window_{{home_.Path(), false, {}}, prompter_};
};

// Loads one section per case and compares the boxes and their enabled state with the table.
TEST_F(MailPageTest, ASectionShownFillsTheControlsAndTheOptionsGovernTheirMembers) {
    struct Case {
        std::string extra;  // settings after the defaults, overriding them
        const char* username;
        const char* domain;
        // serverNameOn also stands for the port box, which is switched together with the server
        // name.
        bool serverNameOn, pickupOn, userOn, domainOn;
    };
    // Method 0 turns the login boxes off, 1 turns on the user name, and 2 the domain too, with the
    // stored name split at the backslash: CORP\report fills the boxes with "CORP" and "report".
    // SendMethod=1 swaps the remote server boxes for the pickup folder.
    const Case cases[] = {
        {"", "", "", true, false, false, false},
        {"AuthenticationMethod=1\nUsername=report\n", "report", "", true, false, true, false},
        {"AuthenticationMethod=2\nUsername=CORP\\report\n", "report", "CORP", true, false, true, true},
        {"SendMethod=1\nLocalMailPickupFolder=Pickup\n", "", "", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // The same window is reused, so leftovers would show: the third case fills in CORP, and
        // the fourth expects both login boxes empty again.
        ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay", c.extra)));
        EXPECT_EQ(Find<QComboBox>("cmbMailServer").currentText(), "Relay");
        EXPECT_EQ(Find<QLineEdit>("txtSenderEmail").text(), "pellora@example.test");
        EXPECT_EQ(Find<QLineEdit>("txtMailUsername").text(), c.username);
        EXPECT_EQ(Find<QLineEdit>("txtMailDomain").text(), c.domain);
        EXPECT_EQ(Find("txtRemoteServerName").isEnabled(), c.serverNameOn);
        EXPECT_EQ(Find("txtRemoteServerPort").isEnabled(), c.serverNameOn);
        EXPECT_EQ(Find("txtLocalPickupFolder").isEnabled(), c.pickupOn);
        EXPECT_EQ(Find("txtMailUsername").isEnabled(), c.userOn);
        EXPECT_EQ(Find("txtMailDomain").isEnabled(), c.domainOn);
        // Showing a section is not a change.
        EXPECT_FALSE(window_.Model()->HasChanges());
    }
}

// Follows one user name through three methods, reading the stored setting after each switch.
TEST_F(MailPageTest, TheUserNameIsWrittenAsTheChosenMethodHasIt) {
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay")));
    Click("optNTLM");
    Type("txtMailDomain", "CORP");
    Type("txtMailUsername", "report");
    EXPECT_EQ(Shown("Username"), "CORP\\report");
    EXPECT_EQ(Shown("AuthenticationMethod"), "2");

    // The click alone rewrites the setting: CORP\report loses its domain without the user name
    // being typed again.
    Click("optBasic");
    EXPECT_EQ(Shown("Username"), "report");
    EXPECT_EQ(Shown("AuthenticationMethod"), "1");
    EXPECT_FALSE(Find("txtMailDomain").isEnabled());

    // Anonymous logs in as nobody: what the boxes hold is not written.
    Click("optAnonymous");
    Type("txtMailUsername", "someone");
    // The name stored under Basic stays in the setting; choosing Anonymous neither clears it nor
    // takes over "someone".
    EXPECT_EQ(Shown("Username"), "report");
    EXPECT_EQ(Shown("AuthenticationMethod"), "0");
    EXPECT_FALSE(Find("txtMailUsername").isEnabled());
}

TEST_F(MailPageTest, ANumberBoxRefusesTextAndTheStoredValueComesBack) {
    struct Case {
        const char* box;
        const char* setting;
        QString refusal;
    };
    const Case cases[] = {
        {"txtRemoteServerPort", "RemoteServerPort",
         "Remote Server Port must be a number. The most commom value is 25."},
        {"txtConnectionTimeout", "ConnectionTimeout", "Connection Timeout must be a number."},
    };
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        const std::string stored = Shown(c.setting);
        // Start the count afresh for each box, so that the checks for exactly one message hold in
        // the second round too.
        prompter_.shown.clear();
        auto& box = Find<QLineEdit>(c.box);
        box.setFocus();
        // Puts the cursor at the end with nothing selected, so the "x" would be appended: "25x"
        // for the port. The box must return to "25" and the model must never have taken the text.
        box.end(false);
        QTest::keyClicks(&box, "x");
        ASSERT_EQ(prompter_.shown.size(), 1u);
        EXPECT_EQ(prompter_.Last().title, "Data Type Error");
        EXPECT_EQ(prompter_.Last().text, c.refusal);
        EXPECT_EQ(box.text().toStdString(), stored);
        EXPECT_EQ(Shown(c.setting), stored);
        // Empty is no number, but it is no text either.
        Type(c.box, "");
        EXPECT_EQ(Shown(c.setting), "");
        Type(c.box, "587");
        EXPECT_EQ(Shown(c.setting), "587");
        // Still the one message from the "x": neither emptying the box nor typing 587 brought up
        // another.
        EXPECT_EQ(prompter_.shown.size(), 1u);
    }
}

// Begins with no mail server, where the fields and Save are off, and checks that adding one turns
// them on.
TEST_F(MailPageTest, AddStartsANewServerWithTheDefaults) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    EXPECT_FALSE(Find("btnSave").isEnabled());
    EXPECT_FALSE(Find("txtSenderEmail").isEnabled());
    // Becomes the section MAIL:Relay, the entry "Relay" in the list and the first value of the
    // remote server name.
    prompter_.texts = {"Relay"};
    Click("btnAddNewMailServer");
    ASSERT_NE(window_.MailSection(), nullptr);
    EXPECT_EQ(window_.MailSection()->SectionName(), "MAIL:Relay");
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").itemText(0), "Relay");
    EXPECT_EQ(Shown("SendMethod"), "2");
    EXPECT_EQ(Shown("AuthenticationMethod"), "0");
    EXPECT_EQ(Shown("RemoteServerName"), "Relay");
    EXPECT_EQ(Shown("RemoteServerPort"), "25");
    EXPECT_EQ(Shown("ConnectionTimeout"), "30");
    EXPECT_TRUE(Find("btnSave").isEnabled());
    EXPECT_TRUE(Find("txtSenderEmail").isEnabled());
    EXPECT_FALSE(Find("txtMailUsername").isEnabled());
    // Focus lands on the sender's address, which the defaults do not supply and without which the
    // section fails validation.
    EXPECT_TRUE(Find("txtSenderEmail").hasFocus());
    EXPECT_EQ(prompter_.Last().title, "New Mail Server");
    EXPECT_EQ(prompter_.Last().text, "Please enter the name of the new mail server");
}

TEST_F(MailPageTest, AddRefusesAnInvalidShownServerAndADuplicateInAnyCase) {
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay")));
    // No answer: nothing added.
    Click("btnAddNewMailServer");
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").count(), 1);

    // Differs from the existing Relay in case alone, so it must count as the same name.
    prompter_.texts = {"RELAY"};
    Click("btnAddNewMailServer");
    EXPECT_EQ(prompter_.Last().title, "Duplicate Name");
    EXPECT_EQ(prompter_.Last().text, "A server with this name already exists");
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").count(), 1);

    Type("txtSenderEmail", "");
    // This name would be free, so nothing but the failed validation of Relay can stop the
    // addition. The text remaining in the queue shows that validation comes before the question.
    prompter_.texts = {"Backup"};
    Click("btnAddNewMailServer");
    EXPECT_EQ(prompter_.Last().title, "Validation Errors");
    EXPECT_EQ(prompter_.Last().text,
              "Settings for sever Relay need to be corrected: \r\n- Sender's email must be provided\r\n");
    EXPECT_EQ(prompter_.texts.size(), 1u) << "asked for a name despite the errors";
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").count(), 1);
}

TEST_F(MailPageTest, SwitchingAwayFromAServerWithErrorsKeepsItSelected) {
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay") + MailSection("Backup")));
    Type("txtRemoteServerName", "");
    auto& servers = Find<QComboBox>("cmbMailServer");
    // The selection is put back before this call returns: the shown server is validated first, and
    // its empty server name sends the index from 1 back to 0.
    servers.setCurrentIndex(1);
    EXPECT_EQ(prompter_.Last().text,
              "Settings for sever Relay need to be corrected: \r\n- Remote Server Name must be provided\r\n");
    EXPECT_EQ(servers.currentIndex(), 0);
    EXPECT_EQ(window_.MailSection()->SectionName(), "MAIL:Relay");

    Type("txtRemoteServerName", "mail.example.test");
    servers.setCurrentIndex(1);
    EXPECT_EQ(window_.MailSection()->SectionName(), "MAIL:Backup");
}

TEST_F(MailPageTest, DeleteIsRefusedWhileASqlServerUsesTheServer) {
    // Reports uses both servers and Sales just Relay, so the refusal has to name two users for
    // Relay and one for Backup, each with its role.
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay") + MailSection("Backup") +
                                  "[SQL:Reports]\nPrimaryMailServer=Relay\nSecondaryMailServer=Backup\n"
                                  "[SQL:Sales]\nPrimaryMailServer=Relay\n"));
    Click("btnDeleteMailSettings");
    // Sales is expected first although Reports comes first in the file.
    EXPECT_EQ(prompter_.Last().text,
              "Cannot remove settings for this server because it's used for:\r\n"
              "- Primary mail server for SQL Server Sales\r\n- Primary mail server for SQL Server Reports");
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").count(), 2);

    Find<QComboBox>("cmbMailServer").setCurrentIndex(1);
    Click("btnDeleteMailSettings");
    EXPECT_EQ(prompter_.Last().text,
              "Cannot remove settings for this server because it's used for:\r\n"
              "- Secondary mail server for SQL Server Reports");
    EXPECT_NE(window_.Model()->GetSection("MAIL:Backup"), nullptr);
}

TEST_F(MailPageTest, DeleteAsksAndShowsTheNextServerOrNone) {
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay") + MailSection("Backup")));
    prompter_.answers = {Answer::No};
    Click("btnDeleteMailSettings");
    EXPECT_EQ(prompter_.Last().title, "Delete Section");
    EXPECT_EQ(prompter_.Last().text, "Do you want to delete settings for server Relay?");
    EXPECT_EQ(Find<QComboBox>("cmbMailServer").count(), 2);

    // One Yes for each of the two deletions below. After the first, Backup moves up as the shown
    // server; after the second there is no section, and the fields go off while Add stays usable.
    prompter_.answers = {Answer::Yes, Answer::Yes};
    Click("btnDeleteMailSettings");
    EXPECT_EQ(window_.MailSection()->SectionName(), "MAIL:Backup");
    Click("btnDeleteMailSettings");
    EXPECT_EQ(window_.MailSection(), nullptr);
    EXPECT_FALSE(Find("txtSenderEmail").isEnabled());
    EXPECT_TRUE(Find("btnAddNewMailServer").isEnabled());

    // Save before ReadBack, which reads the file: this shows that both sections have left the disk
    // and not just the model.
    ASSERT_TRUE(window_.SaveSettings());
    EXPECT_EQ(ReadBack("MAIL:Relay", "SenderEmail"), "<no section>");
    EXPECT_EQ(ReadBack("MAIL:Backup", "SenderEmail"), "<no section>");
}

TEST_F(MailPageTest, TestSendsThroughTheServersMailClass) {
    test::SmtpServer smtp;
    ASSERT_NO_FATAL_FAILURE(
        Start(MailSection("Relay", "RemoteServerPort=" + std::to_string(smtp.Port()) + "\nSmtpSecurity=none\n")));
    // The test mails what is saved: an unsaved change asks first; No stops.
    Type("txtSenderEmail", "tests@example.test");
    prompter_.answers = {Answer::No};
    // Queued once for both clicks. Answering No ends the first test before an address is asked
    // for, so the text is still there for the second.
    prompter_.texts = {"dba@example.test"};
    Click("btnTestMailServer");
    EXPECT_EQ(prompter_.Last().text,
              "Before testing, it's necessary to Save settings. Would you like to save settings now?");
    EXPECT_TRUE(smtp.Messages().empty());

    prompter_.answers = {Answer::Yes};
    Click("btnTestMailServer");
    EXPECT_EQ(ReadBack("MAIL:Relay", "SenderEmail"), "tests@example.test");
    EXPECT_EQ(prompter_.Last().title, "Test Succeeded");
    EXPECT_EQ(prompter_.Last().text, "Mail Sent");
    const auto messages = smtp.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"dba@example.test"});
    EXPECT_NE(messages[0].Raw.find("Subject: Pellora: Test Email from Mail Server"), std::string::npos);
    // The expected text stops after "Pellora Version: ", so the check does not depend on the
    // version number.
    EXPECT_NE(messages[0].Raw.find("This is a test email generated by Pellora:\r\n\r\nMail Server: Relay\r\n"
                                   "Pellora Version: "),
              std::string::npos);
}

TEST_F(MailPageTest, OAuthTakesTheMailboxAndItsOwnFieldsAndNoPasswordAndTheOtherOptionsTurnThemOff) {
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay", "AuthenticationMethod=1\nUsername=reports@example.com\n")));
    const char* const oauthBoxes[] = {"txtOAuthTokenEndpoint", "txtOAuthClientId",          "txtOAuthScope",
                                      "txtOAuthCAFile",        "txtOAuthClientSecret",      "txtOAuthClientCertificate",
                                      "txtOAuthClientKey",     "txtOAuthServiceAccountFile"};
    for (const char* box : oauthBoxes) EXPECT_FALSE(Find(box).isEnabled()) << box;
    // Coming from Basic, the stored user name is carried over unchanged as the mailbox.
    Click("optOAuth");
    EXPECT_EQ(Shown("AuthenticationMethod"), "3");
    EXPECT_EQ(Shown("Username"), "reports@example.com");
    EXPECT_TRUE(Find("txtMailUsername").isEnabled());
    EXPECT_FALSE(Find("txtMailPassword").isEnabled());
    EXPECT_FALSE(Find("txtMailDomain").isEnabled());
    for (const char* box : oauthBoxes) EXPECT_TRUE(Find(box).isEnabled()) << box;
    EXPECT_EQ(Find<QLineEdit>("txtOAuthClientSecret").echoMode(), QLineEdit::Password);

    for (const char* other : {"optBasic", "optNTLM", "optAnonymous"}) {
        // Choose OAuth again before each alternative, so that every one of the three is seen
        // turning the boxes off from the enabled state.
        Click("optOAuth");
        Click(other);
        for (const char* box : oauthBoxes) EXPECT_FALSE(Find(box).isEnabled()) << other << " " << box;
    }
    // The existing options keep their texts.
    EXPECT_EQ(Find<QRadioButton>("optAnonymous").text(), "Anonymous");
    EXPECT_EQ(Find<QRadioButton>("optBasic").text(), "Basic");
    EXPECT_EQ(Find<QRadioButton>("optNTLM").text(), "NTLM");
    EXPECT_EQ(Find<QRadioButton>("optOAuth").text(), "OAuth 2.0");
}

TEST_F(MailPageTest, TestLogsInWithAnOAuthTokenAndTheSecretIsSavedScrambled) {
    test::TokenEndpointOptions endpointOptions;
    // Has to equal the secret typed into the page below, since the endpoint is set up to expect
    // it.
    endpointOptions.ClientSecret = "page-secret";
    const test::TokenEndpoint endpoint(endpointOptions);
    test::SmtpServerOptions smtpOptions;
    smtpOptions.User = "reports@example.com";
    // Links the two servers: the mail server looks up the tokens in the endpoint's file. The
    // endpoint must therefore exist before the mail server is set up.
    smtpOptions.OAuthTokensFile = endpoint.TokensFile();
    smtpOptions.Tls = test::SmtpTls::StartTls;
    test::SmtpServer smtp(smtpOptions);
    const std::string ca = test::TestCertificate::Get().Certificate.string();
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay", "RemoteServerPort=" + std::to_string(smtp.Port()) +
                                                            "\nSmtpSecurity=starttls\nSmtpCAFile=" + ca + "\n")));
    Click("optOAuth");
    Type("txtMailUsername", "reports@example.com");
    Type("txtOAuthTokenEndpoint", QString::fromStdString(endpoint.Url()));
    Type("txtOAuthClientId", "pellora-app");
    Type("txtOAuthCAFile", QString::fromStdString(ca));
    Type("txtOAuthClientSecret", "page-secret");
    // Typing the OAuth settings left unsaved changes, so the test first asks to save; this Yes is
    // also what puts the secret in the file checked at the end.
    prompter_.answers = {Answer::Yes};
    prompter_.texts = {"dba@example.test"};
    Click("btnTestMailServer");
    EXPECT_EQ(prompter_.Last().title, "Test Succeeded") << prompter_.Last().text.toStdString();
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_TRUE(smtp.LoginAttempts().at(0).Success);
    EXPECT_EQ(ReadBack("MAIL:Relay", "OAuthClientSecret"), "page-secret");
    std::ifstream file(home_.Path() / "Pellora.ini");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("page-secret"), std::string::npos);
    // Without this check, a secret that was not written at all would also pass the one above.
    // ReadBack returns it in plain text, so the model undoes the scrambling on loading.
    EXPECT_NE(text.find("OAuthClientSecret="), std::string::npos);
}

TEST_F(MailPageTest, TestOfAServerThatCannotBeReachedSaysTheTransportFailedToConnect) {
    test::RefusingPort closed;
    ASSERT_NO_FATAL_FAILURE(Start(MailSection("Relay", "RemoteServerPort=" + std::to_string(closed.Port()) + "\n")));
    // Nothing has changed since loading, so there is no question about saving and an address is
    // all that needs queuing.
    prompter_.texts = {"dba@example.test"};
    Click("btnTestMailServer");
    EXPECT_EQ(prompter_.Last().title, "Test Failed");
    EXPECT_EQ(prompter_.Last().icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.Last().text,
              "Could not send email. The transport failed to connect to the server. \r\n\r\n"
              "Usually this error means that your mail server needs to be configured to allow connection from "
              "this machine.");
}

// A server that takes the connection and never answers, with no time-out:
// the test waits in the background, the window goes on answering, and
// Cancel ends the wait with nothing reported.
TEST_F(MailPageTest, TestOfAServerThatNeverAnswersCanBeCancelled) {
    test::SilentPort silent;
    ASSERT_NO_FATAL_FAILURE(Start(MailSection(
        "Relay", "RemoteServerPort=" + std::to_string(silent.Port()) + "\nConnectionTimeout=0\nSmtpSecurity=none\n")));
    prompter_.texts = {"dba@example.test"};
    bool answered = false;
    // Arranged before the click, because the checks right after it expect the wait to be over. The
    // condition holds Cancel back until a connection has reached the silent port, so it is a real
    // wait that gets cancelled.
    CancelTheWaitWhen(window_, [&] { return silent.Knocked(); }, answered);
    Click("btnTestMailServer");
    EXPECT_TRUE(answered);
    // The request for the address is the one prompt recorded, so neither success nor failure was
    // reported. The size is tested first so that shown[0] is not read from an empty list.
    EXPECT_TRUE(prompter_.shown.size() == 1 && prompter_.shown[0].title == "Email Address")
        << prompter_.Last().title.toStdString();
    EXPECT_FALSE(WaitIsShown(window_));
}

TEST_F(MailPageTest, TestOfARefusedSubmissionShowsTheErrorInFull) {
    test::SmtpServerOptions refusing;
    // The same address is typed as the recipient below, so the server turns down this one
    // submission although the connection itself works.
    refusing.RefusedRecipients = {"nobody@example.test"};
    test::SmtpServer smtp(refusing);
    ASSERT_NO_FATAL_FAILURE(
        Start(MailSection("Relay", "RemoteServerPort=" + std::to_string(smtp.Port()) + "\nSmtpSecurity=none\n")));
    prompter_.texts = {"nobody@example.test"};
    Click("btnTestMailServer");
    EXPECT_EQ(prompter_.Last().title, "Test Failed");
    const QString text = prompter_.Last().text;
    // Just the fixed beginning is compared exactly. The source and description are looked for in
    // parts, and the refused address must appear so that the user can tell which recipient failed.
    EXPECT_TRUE(text.startsWith("Could not send email \r\n\r\nError Number: 50039\r\nError Source: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Error Description: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("nobody@example.test")) << text.toStdString();
}

}  // namespace
}  // namespace pellora::config
