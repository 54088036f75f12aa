/*
 * Runs the configuration window: three pages in tabs over one settings model, with Help, Save and
 * Exit below them. Load checks that the intended folder is being edited, then StartUp reads the
 * files into a fresh model and has the pages show it. Edits come back through the Persist
 * functions into the section a page shows, and ValidateAndSave writes them to disk. Closing goes
 * through MayClose, which can lead into that same save. The pages and adminSection_ refer to
 * sections of the model, so they are emptied before it is replaced.
 */
#include "config/window/MainWindow.h"

#include "config/window/PageControls.h"

#include "config/window/DatabaseCalls.h"
#include "config/window/HelpViewer.h"
#include "config/window/MailServersPage.h"
#include "config/window/QueuesPage.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "server/mail/Mail.h"
#include "server/settings/INIFile.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabBar>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace pellora::config {

namespace {

const QString kAlwaysOnMain = QStringLiteral("AlwaysOn@Main");

// 8350 twips at 15 twips a pixel, less the frame and the button row.

namespace fs = std::filesystem;

// Links and "." or ".." do not make two folders different.
fs::path Canonical(const fs::path& folder) {
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // rest, so a folder not yet created can be compared too. If it fails, only "." and ".." are
    // tidied away in the text.
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder), ec);
    return ec ? folder.lexically_normal() : canonical;
}

void SetIfShown(Section* section, const std::string& name, const std::string& value) {
    // Null when the page shows no section; the value is then dropped.
    if (section != nullptr) section->SetValue(name, value);
}

bool HasLiveSection(const Ini& model, SectionType type) { return model.NumOfSections(type) > 0; }

}  // namespace

MainWindow::MainWindow(MainWindowOptions options, Prompter& prompter, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), prompter_(prompter), tabs_(new QTabWidget(this)) {
    setWindowTitle(QStringLiteral("Pellora Configuration"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);

    tabs_->setObjectName(QStringLiteral("tabMain"));
    SetTag(*tabs_, kAlwaysOnMain);
    mailPage_ = new MailServersPage(*this);
    sqlPage_ = new SqlServersPage(*this);
    queuePage_ = new QueuesPage(*this);
    ConnectDatabaseCalls();
    AddPage(*mailPage_, QStringLiteral("Mail Servers"), QStringLiteral("Mail"), QStringLiteral("Configure Mail Servers"));
    AddPage(*sqlPage_, QStringLiteral("Sql Servers"), QStringLiteral("Sql"), QStringLiteral("Configure Sql Servers"));
    AddPage(*queuePage_, QStringLiteral("Queues"), QStringLiteral("Queue"), QStringLiteral("Configure Queues"));

    QPushButton* help = AddButton(QStringLiteral("btnHelp"), QStringLiteral("&Help"), kAlwaysOnMain);
    QPushButton* save = AddButton(QStringLiteral("btnSave"), QStringLiteral("&Save"), QStringLiteral("Control@Main"));
    QPushButton* exit = AddButton(QStringLiteral("btnExit"),
                                  options_.installMode ? QStringLiteral("Finish") : QStringLiteral("&Exit"),
                                  kAlwaysOnMain);
    save->setEnabled(false);
    // Exit only asks the window to close, so closeEvent puts the same questions as for the title
    // bar's button.
    connect(exit, &QPushButton::clicked, this, &QWidget::close);
    connect(save, &QPushButton::clicked, this, [this] { SaveSettings(); });
    connect(help, &QPushButton::clicked, this, [this] { ShowHelp(HelpTopicOfPageInFront()); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(exit);
    // The pages scroll and the buttons stay below them, so every control can
    // be reached on a small screen or at a large scale.
    auto* pages = new QScrollArea(this);
    pages->setObjectName(QStringLiteral("scrPages"));
    pages->setWidgetResizable(true);
    pages->setFrameShape(QFrame::NoFrame);
    // The scroll area takes over ownership of the tabs here, replacing the parent given in the
    // initialiser list.
    pages->setWidget(tabs_);
    auto* layout = new QVBoxLayout(this);
    // InitialSize reads the button row as item 1 of this layout, so the pages must be added first
    // and the buttons second, both before the resize below.
    layout->addWidget(pages, 1);
    layout->addLayout(buttons);
    resize(InitialSize(*pages, *layout));
}

// What the pages ask for, within the screen the window opens on.
QSize MainWindow::InitialSize(const QScrollArea& pages, const QLayout& layout) const {
    // Adds margins, frame and button row to what the tabs ask for, then limits each dimension to
    // the screen's free area. With a scroll bar 16 wide, a wish of 700 x 900 on a free area of
    // 1366 x 768 becomes 716 x 768.
    const QMargins margins = layout.contentsMargins();
    const int buttonsHeight = layout.itemAt(1)->sizeHint().height() + layout.spacing();
    QSize wanted = tabs_->sizeHint() + QSize(margins.left() + margins.right() + pages.frameWidth() * 2,
                                             margins.top() + margins.bottom() + buttonsHeight + pages.frameWidth() * 2);
    const QScreen* shown = screen();
    if (shown == nullptr) return wanted;
    const QSize room = shown->availableGeometry().size();
    // Cut in height, the pages gain a vertical scroll bar: leave it its width.
    if (wanted.height() > room.height()) wanted.rwidth() += style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return wanted.boundedTo(room);
}

void MainWindow::ConnectDatabaseCalls() {
    // The openers capture the window, not the model, and look model_ up at each call, because
    // StartUp replaces it.
    sqlPage_->SetSetupDialogOpener([this](const SetupRequest& request) -> std::optional<SetupOutcome> {
        if (!model_) return std::nullopt;
        return OpenSetupDialog(*this, prompter_, *model_, request, [this](const QString& topic) { ShowHelp(topic); });
    });
    sqlPage_->SetProcedureTestSender([this](const ProcedureTestCall& call) {
        Section* shown = SqlSection();
        // With no section shown there is nothing to connect to, so the page gets work that returns
        // a default result. The explicit type matches the other return, which the lambda's
        // deduction needs.
        if (shown == nullptr) return ProcedureTestWork([] { return ProcedureTestResult{}; });
        return SendProcedureTest(*shown, call);
    });
    // This test takes its section as an argument and needs nothing of the window, so the plain
    // function is enough.
    queuePage_->SetSendPlrCaller(&QueueProcedureTest);
}

void MainWindow::MakeTabVisible(const QString& caption) {
    // Matches the visible caption, so callers must use the exact texts given to AddPage; an
    // unknown caption leaves the current tab in front.
    for (int index = 0; index < tabs_->count(); ++index) {
        if (tabs_->tabText(index) == caption) {
            tabs_->setCurrentIndex(index);
            return;
        }
    }
}

bool MainWindow::Load() {
    // Refusing the folder returns before any settings are read, which leaves the window without a
    // model. An exception from StartUp passes on to the caller.
    if (!IsInServerFolder()) return false;
    StartUp();
    if (options_.installMode) ShowInstallHelp();
    return true;
}

void MainWindow::ShowInstallHelp() {
    Section* sql = SqlSection();
    // A SQL section that already names a configured database marks an upgrade; without one the
    // guide for a first installation is shown.
    if (sql != nullptr && !sql->GetValue("ConfiguredDB").empty()) {
        MakeTabVisible(QStringLiteral("Sql Servers"));
        ShowHelp(QStringLiteral("UpgradeInfo"));
        return;
    }
    ShowHelp(QStringLiteral("GettingStarted"));
}

void MainWindow::ShowHelp(const QString& topic) {
    // Created at the first request and reused for later topics; as a child of the window it is
    // deleted with it.
    if (help_ == nullptr) help_ = new HelpViewer(this);
    help_->ShowTopic(topic);
}

QString MainWindow::HelpTopicOfPageInFront() const {
    if (tabs_->currentWidget() == sqlPage_) return QStringLiteral("SqlServersTab");
    if (tabs_->currentWidget() == queuePage_) return QStringLiteral("QueuesTab");
    return QStringLiteral("MailServersTab");
}

MainWindowOptions StartOptions(const std::optional<std::string>& home, bool installMode) {
    MainWindowOptions options;
    options.home = InstallFolder::Resolve(home).Root();
    options.installMode = installMode;
    const char* serverHome = std::getenv("PELLORA_HOME");
    // An unset and an empty PELLORA_HOME count the same: the server is then taken to use the
    // folder being edited. The value itself is only tested here, and Resolve supplies the folder.
    options.serverHome = serverHome != nullptr && *serverHome != '\0' ? InstallFolder::Resolve(std::nullopt).Root()
                                                                     : options.home;
    return options;
}

bool MainWindow::IsInServerFolder() {
    const fs::path serverHome = options_.serverHome.empty() ? options_.home : options_.serverHome;
    const fs::path serverFolder = Mail(InstallFolder(serverHome)).GetPath();
    // A mismatch is a question, not a refusal: Yes goes on with the folder in options_.home.
    if (Canonical(serverFolder) == Canonical(options_.home)) return true;
    return AskWrongLocation(prompter_, Text(options_.home.string()), Text(serverFolder.string())) == Answer::Yes;
}

void MainWindow::StartUp() {
    // A file that does not load leaves the window with what it showed.
    auto model = std::make_unique<Ini>(InstallFolder(options_.home));
    model->Load(kSettingsFileName);
    // The pages let go of their sections before model_ is assigned below, since that assignment
    // destroys the old model and would leave their pointers dangling. Loading comes before this,
    // so an exception from it finds the old model and the pages untouched.
    mailPage_->Clear();
    sqlPage_->Clear();
    queuePage_->Clear();
    adminSection_ = nullptr;
    model_ = std::move(model);
    ShowLoadFailures();
    sqlPage_->RefreshStylesheets();
    sqlPage_->RefreshMailServerLists();
    if (model_->Count() > 0) {
        mailPage_->Fill();
        sqlPage_->Fill();
        queuePage_->Fill();
        // Taken only after the count was tested, because TakeAdminSection may add a section and an
        // empty model would then no longer look empty.
        adminSection_ = &TakeAdminSection();
        queuePage_->ShowAdmin(*adminSection_);
        ToggleSection(*this, QStringLiteral("Main"), true);
        // The SQL page comes to the front only when there is a SQL section to show and no mail
        // section; otherwise the mail page does.
        MakeTabVisible(MailSection() == nullptr && SqlSection() != nullptr ? QStringLiteral("Sql Servers")
                                                                            : QStringLiteral("Mail Servers"));
        return;
    }
    // No sections at all: each part of the window is started as new instead of being filled.
    for (const char* section : {"Main", "Mail", "Sql", "Queue"}) StartBrandNew(*this, QString::fromLatin1(section));
    adminSection_ = &TakeAdminSection();
    queuePage_->ShowAdmin(*adminSection_);
    MakeTabVisible(QStringLiteral("Mail Servers"));
}

void MainWindow::ShowLoadFailures() {
    // Failures are only reported; StartUp goes on with what could be read.
    if (model_->LoadFailures().empty()) return;
    QStringList lines;
    for (const LoadFailure& failure : model_->LoadFailures()) lines << Text(failure.Text());
    ShowUnreadSettings(prompter_, lines.join(QStringLiteral("\r\n")));
}

Section& MainWindow::TakeAdminSection() {
    // Deleted sections are passed over, so the result is the first live one or a newly added one.
    // StartUp keeps its address in adminSection_, so the section must stay in place until the next
    // StartUp.
    for (const auto& section : *model_)
        if (section->Type() == SectionType::Admin && !section->IsDeleted()) return *section;
    return model_->Add(kAdminSection, SectionType::Admin);
}

Section* MainWindow::MailSection() const { return mailPage_->Shown(); }
Section* MainWindow::SqlSection() const { return sqlPage_->Shown(); }
Section* MainWindow::QueueSection() const { return queuePage_->Shown(); }

void MainWindow::PersistMailSetting(const std::string& name, const std::string& value) {
    SetIfShown(MailSection(), name, value);
}

void MainWindow::PersistSqlSetting(const std::string& name, const std::string& value) {
    SetIfShown(SqlSection(), name, value);
}

void MainWindow::PersistQueueSetting(const std::string& name, const std::string& value) {
    SetIfShown(QueueSection(), name, value);
}

void MainWindow::PersistAdminSetting(const std::string& name, const std::string& value) {
    // adminSection_ is null from the moment StartUp drops the old model until the new section is
    // taken, so admin edits signalled while the pages fill are discarded.
    SetIfShown(adminSection_, name, value);
}

bool MainWindow::SaveSettings() {
    // The confirmation appears only after a completed write; ValidateAndSave has already told the
    // user about a failure.
    if (!model_ || !ValidateAndSave()) return false;
    ShowSettingsSaved(prompter_);
    return true;
}

bool MainWindow::SaveBeforeTest() {
    if (!model_) return false;
    if (!model_->HasChanges()) return true;
    // Declining the save also calls off the test. ValidateAndSave is used instead of SaveSettings,
    // so no confirmation box comes between the question and the test.
    return AskSaveBeforeTest(prompter_) == Answer::Yes && ValidateAndSave();
}

bool MainWindow::ValidateAndSave() {
    // Validation comes first, so the user is not asked about files changed elsewhere for settings
    // that could not be saved anyway.
    if (!model_->Validate()) {
        ShowValidationErrors(prompter_, Text(model_->ValidationError()));
        return false;
    }
    if (!MaySaveOverOtherChanges()) return false;
    // A failure to write must not escape into Qt's event loop; the window
    // stays open with the changes kept, so nothing is lost.
    try {
        model_->Save();
    } catch (const std::exception& e) {
        ShowSaveFailure(prompter_, Text(e.what()));
        return false;
    }
    return true;
}

bool MainWindow::MaySaveOverOtherChanges() {
    const std::vector<fs::path> changed = model_->ChangedElsewhere();
    if (changed.empty()) return true;
    QStringList files;
    for (const fs::path& file : changed) files << Text(file.string());
    // Yes overwrites the other changes, Cancel keeps the edits unsaved, and No gives up the edits
    // and loads the files again.
    switch (AskChangedElsewhere(prompter_, files.join(QStringLiteral("\r\n")))) {
        case Answer::Yes: return true;
        case Answer::Cancel: return false;
        case Answer::No: break;
    }
    // StartUp can throw while loading. The old model is then still in place, and catching here
    // keeps the exception out of Qt's event loop.
    try {
        StartUp();
    } catch (const std::exception& e) {
        ShowSaveFailure(prompter_, Text(e.what()));
    }
    // False after a reload as well: the edits are gone, so the caller must not go on to save. If
    // this began with closing the window, it stays open showing the reloaded settings.
    return false;
}

void MainWindow::RefreshMailServerLists() { sqlPage_->RefreshMailServerLists(); }

void MainWindow::RefreshQueuedServers() { queuePage_->RefreshQueuedServers(); }

void MainWindow::closeEvent(QCloseEvent* event) {
    // An ignored close event leaves the window open, so this one decision covers every way of
    // closing it.
    if (MayClose())
        event->accept();
    else
        event->ignore();
}

bool MainWindow::MayClose() {
    // Without a model nothing was loaded, so there is nothing to ask about or to lose.
    if (!model_) return true;
    // The order matters: a user who stays because servers are missing is not asked about saving as
    // well.
    return ExitDespiteMissingServers() && LeaveChanges();
}

bool MainWindow::ExitDespiteMissingServers() {
    // At most one question is put. When both kinds are missing, the answer about mail servers
    // settles it and SQL servers are not mentioned.
    if (!HasLiveSection(*model_, SectionType::Mail)) return AskExitWithoutMailServers(prompter_) == Answer::Yes;
    if (!HasLiveSection(*model_, SectionType::Sql)) return AskExitWithoutSqlServers(prompter_) == Answer::Yes;
    return true;
}

bool MainWindow::LeaveChanges() {
    if (!model_->HasChanges()) return true;
    switch (AskSaveChanges(prompter_)) {
        case Answer::Cancel: return false;
        case Answer::No: return true;
        case Answer::Yes: break;
    }
    // A save that fails or is called off returns false, which keeps the window open with whatever
    // is still unsaved.
    return SaveSettings();
}

void MainWindow::AddPage(QWidget& page, const QString& caption, const QString& key, const QString& toolTip) {
    // No fixed minimum: the page's layout says how small it may get, so the
    // scroll area never squeezes its controls over each other.
    SetTag(page, kAlwaysOnMain);
    const int index = tabs_->addTab(&page, caption);
    tabs_->setTabToolTip(index, toolTip);
    // The key is separate from the caption; "Mail", "Sql" and "Queue" are also the names StartUp
    // hands to StartBrandNew, so the two places must agree.
    tabs_->tabBar()->setTabData(index, key);
}

QPushButton* MainWindow::AddButton(const QString& objectName, const QString& caption, const QString& tag) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(objectName);
    SetTag(*button, tag);
    return button;
}

}  // namespace pellora::config
