// Renders the configuration program's window and every message box that a
// tour of its pages brings up into PNG files, so a person can look at them at
// each scale (QT_SCALE_FACTOR) without a screen. Used by scripts/screenshots.
#include "config/window/MailServersPage.h"
#include "config/window/MainWindow.h"
#include "config/window/FilterDialog.h"
#include "config/window/HelpViewer.h"
#include "config/window/Prompter.h"
#include "config/window/SqlSetupDialog.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace pellora;
using namespace pellora::config;

namespace {

// Grabbing needs a window that has been laid out and painted, so this shows the widget, waits
// until it is exposed and lets pending events run first. The widget is left showing afterwards, so
// a caller that goes on to something else closes or hides it. A window that does not appear or a
// file that cannot be written throws, which ends the whole run through main.
void Save(QWidget& widget, const QString& file) {
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) throw std::runtime_error("not exposed: " + file.toStdString());
    QApplication::processEvents();
    if (!widget.grab().save(file)) throw std::runtime_error("cannot write " + file.toStdString());
    std::cout << file.toStdString() << '\n';
}

// A box with prefix "box", number 3 and title "Delete server?" becomes
// "/box-03-delete-server-.png" under the folder: each run of other characters, the question mark
// included, turns into one dash. The arg calls apply to the literal alone, so a percent sign in
// the folder's path is left as it is. The title comes by value because it is edited in place.
QString FileName(const QString& folder, const QString& prefix, int number, QString title) {
    title.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    return folder + QStringLiteral("/%1-%2-%3.png").arg(prefix).arg(number, 2, 10, QLatin1Char('0')).arg(title.toLower());
}

// Shows each box as the program would, photographs it, and answers as the
// tour says: Yes, or the next text typed.
class PhotographingPrompter final : public Prompter {
public:
    PhotographingPrompter(QString folder, QString prefix) : folder_(std::move(folder)), prefix_(std::move(prefix)) {}
    void Show(MessageIcon icon, const QString& title, const QString& text) override {
        Photograph(icon, title, text, QMessageBox::Ok);
    }
    // Yes whatever is asked, so the tour takes the confirming branch. No and Cancel are there for
    // the picture only.
    Answer AskYesNoCancel(const QString& title, const QString& text) override {
        Photograph(MessageIcon::Question, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        return Answer::Yes;
    }
    Answer AskYesNo(MessageIcon icon, const QString& title, const QString& text) override {
        Photograph(icon, title, text, QMessageBox::Yes | QMessageBox::No);
        return Answer::Yes;
    }
    // Takes one entry from the front of `texts` per call and photographs the box with that text
    // already in it. With the queue empty it returns an empty string. The box is shown but not
    // executed, so nothing waits for a person.
    QString AskText(const QString& title, const QString& prompt) override {
        QInputDialog box;
        box.setWindowTitle(title);
        box.setLabelText(prompt);
        const QString typed = texts.empty() ? QString() : texts.front();
        if (!texts.empty()) texts.pop_front();
        box.setTextValue(typed);
        Save(box, FileName(folder_, prefix_, ++count_, title));
        return typed;
    }
    // Answers for the coming text prompts, in order. The tour assigns a whole new queue just
    // before the click that asks, which also drops whatever an earlier step left unused.
    std::deque<QString> texts;

private:
    // Shows the box without running its own event loop. With exec() the call would wait for a
    // click that no one makes.
    void Photograph(MessageIcon icon, const QString& title, const QString& text, QMessageBox::StandardButtons buttons) {
        auto box = BuildMessageBox(nullptr, icon, title, text, buttons);
        Save(*box, FileName(folder_, prefix_, ++count_, title));
    }
    QString folder_;
    QString prefix_;
    // Shared by message boxes and text prompts, so the numbers in the file names give the order in
    // which the boxes came up. It is raised before use, so the first is 01.
    int count_ = 0;
};

// Throws with the control's object name, so a renamed control stops the run with a readable
// message instead of a null dereference.
template <typename Control>
Control& Find(QWidget& window, const char* name) {
    auto* control = window.findChild<Control*>(name);
    if (control == nullptr) throw std::runtime_error(std::string("no control ") + name);
    return *control;
}

// Goes through key events, as a person's typing would, so the box's validators and edit signals
// take part. With an empty `text` it simply clears the box.
void Type(QWidget& window, const char* box, const QString& text) {
    auto& line = Find<QLineEdit>(window, box);
    line.setFocus();
    line.selectAll();
    QTest::keyClick(&line, Qt::Key_Delete);
    QTest::keyClicks(&line, text);
}

// With no position given, QTest clicks the middle of the button.
void Click(QWidget& window, const char* name) { QTest::mouseClick(&Find<QAbstractButton>(window, name), Qt::LeftButton); }

void Tour(const QString& folder) {
    test::TempFolder home;
    InitInstallFolder(home.Path(), fs::path(PELLORA_SOURCE_DIR) / "install");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the window loads it. It leaves an installation with an ADMIN section and no mail or
    // SQL server.
    std::ofstream(home.Path() / "Pellora.ini", std::ios::trunc) << "[ADMIN:Pellora]\n";
    PhotographingPrompter prompter(folder, QStringLiteral("box"));
    // Locals are destroyed in reverse order, so the window goes before the prompter and the folder
    // it was given.
    MainWindow window({home.Path(), false, {}}, prompter);
    if (!window.Load()) throw std::runtime_error("the window did not load");
    Save(window, folder + QStringLiteral("/main-first-start.png"));

    // A mail server added and filled in.
    prompter.texts = {QStringLiteral("Relay")};
    Click(window, "btnAddNewMailServer");
    Type(window, "txtSenderEmail", QStringLiteral("reports@example.com"));
    Type(window, "txtDefaultDomain", QStringLiteral("example.com"));
    Type(window, "txtRemoteServerName", QStringLiteral("smtp.example.com"));
    Type(window, "txtRemoteServerPort", QStringLiteral("587"));
    Click(window, "optBasic");
    Type(window, "txtMailUsername", QStringLiteral("reports"));
    Type(window, "txtMailPassword", QStringLiteral("secret"));
    Save(window, folder + QStringLiteral("/main-mail-servers.png"));

    // The boxes of the mail page.
    QTest::keyClicks(&Find<QLineEdit>(window, "txtRemoteServerPort"), QStringLiteral("x"));
    // Differs from the "Relay" added above in case alone.
    prompter.texts = {QStringLiteral("relay")};
    Click(window, "btnAddNewMailServer");
    Type(window, "txtSenderEmail", QString());
    Click(window, "btnSave");
    // The first Save ran with the sender empty. It is filled again so that the second runs with
    // the value back in place.
    Type(window, "txtSenderEmail", QStringLiteral("reports@example.com"));
    Click(window, "btnSave");
    // Stays in scope to the end of the tour, so it outlives the test click below that uses its
    // port number.
    test::RefusingPort closed;
    Type(window, "txtRemoteServerName", QStringLiteral("127.0.0.1"));
    Type(window, "txtRemoteServerPort", QString::number(closed.Port()));
    prompter.texts = {QStringLiteral("dba@example.com")};
    Click(window, "btnTestMailServer");
    Click(window, "btnDeleteMailSettings");

    // Closing without SQL Servers asks first.
    window.close();
    // Called directly with two sample paths, since no step above leads to this box.
    AskWrongLocation(prompter, QStringLiteral("/opt/pellora"), QStringLiteral("/var/lib/pellora"));
}

// A configured installation: each page with a section to show, and the dialogs.
void PagesTour(const QString& folder) {
    test::TempFolder home;
    InitInstallFolder(home.Path(), fs::path(PELLORA_SOURCE_DIR) / "install");
    // The names in here depend on each other: sales refers to Relay by PrimaryMailServer and to
    // Nightly by Queues, and the file written next must be called Nightly.xml. Rename one and its
    // counterpart has to follow.
    std::ofstream(home.Path() / "Pellora.ini", std::ios::trunc)
        << "[ADMIN:Pellora]\nScheduler=serve\n"
           "[MAIL:Relay]\nSendMethod=2\nRemoteServerName=smtp.example.com\nRemoteServerPort=587\n"
           "AuthenticationMethod=1\nUsername=reports\nSenderEmail=reports@example.com\nConnectionTimeout=30\n"
           "[SQL:sales]\nDriver=postgresql\nDataSource=/var/run/postgresql:5432\nConnectionType=Trusted\n"
           "ConfiguredDB=sales\nAccessType=public\nDefaultFormat=HTML\nStylesheet=default.css\nTimeout=300\n"
           "Width=0\nPrimaryMailServer=Relay\nExceptionMode=STOP\nEmailWhenQueryEmpty=1\nForceSetUser=1\n"
           "Queues=Nightly\n";
    std::ofstream(home.Path() / "QUEUEDefinitions" / "Nightly.xml", std::ios::trunc)
        << "<queues><queue title=\"Nightly digest\" frequency=\"weekly\" every=\"1\" days=\"monday,wednesday,friday\" "
           "occurstype=\"once\" occursonce=\"6:30 AM\" occursevery=\"1\" span=\"hour\" starttime=\"12:00 AM\" "
           "endtime=\"11:59:59 PM\" startdate=\"12/1/2026\" hasenddate=\"0\" enddate=\"12/31/2027\" "
           "queuebydefault=\"filter\" queuebydefaultfilter=\"Subject=^Daily###Recipients=@example\\.com$\" "
           "queuebydefaultservers=\"sales\"/></queues>";
    // The count starts at 01 again in a new prompter. The different prefix keeps these boxes from
    // overwriting those of the first tour in the same folder.
    PhotographingPrompter prompter(folder, QStringLiteral("pages-box"));
    MainWindow window({home.Path(), false, {}}, prompter);
    if (!window.Load()) throw std::runtime_error("the window did not load");
    // Each caption both selects the tab and names the picture: "Sql Servers" gives
    // main-sql-servers.png.
    for (const QString& caption : {QStringLiteral("Mail Servers"), QStringLiteral("Sql Servers"), QStringLiteral("Queues")}) {
        window.MakeTabVisible(caption);
        Save(window, folder + QStringLiteral("/main-") + caption.toLower().replace(QLatin1Char(' '), QLatin1Char('-')) +
                         QStringLiteral(".png"));
    }
    window.ShowHelp(QStringLiteral("SqlServersTab"));
    Save(*window.Help(), folder + QStringLiteral("/help.png"));
    window.Help()->close();

    // Both dialogs are locals declared after the window, so they are destroyed before it. A Qt
    // parent deletes the children it still has, which must not happen to an object on the stack.
    SqlSetupDialog setup({home.Path(), "/nonexistent", "/nonexistent", false}, prompter, &window);
    setup.SetServer(QStringLiteral("sales"));
    setup.SetDriver(QStringLiteral("postgresql"));
    setup.SetDataSource(QStringLiteral("/var/run/postgresql:5432"));
    setup.SetDatabase(QStringLiteral("sales"));
    Save(setup, folder + QStringLiteral("/dialog-setup.png"));
    setup.close();

    FilterDialog filter(&window);
    filter.SetField(QStringLiteral("Subject"));
    filter.SetValue(QStringLiteral("^Daily"));
    Save(filter, folder + QStringLiteral("/dialog-filter.png"));
    filter.close();
    // Hidden rather than closed: hiding sends no close event, so the window gets no chance to ask
    // a question on the way out.
    window.hide();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    // Creates missing parent folders too and accepts a folder that already exists.
    QDir().mkpath(folder);
    // The first exception ends both tours with exit code 1. Pictures saved up to then stay in the
    // folder.
    try {
        Tour(folder);
        PagesTour(folder);
    } catch (const std::exception& e) {
        std::cerr << "screenshots: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
