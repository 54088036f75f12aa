/*
 * Builds the page that edits one SQL server section and ties its controls to the settings of that
 * section. Edits travel from a control's signal through Persist to the shown section; LoadControls
 * goes the other way, and while it runs loading_ makes Persist skip values that match what is
 * stored. Adding and configuring call openSetup_ with a SetupRequest and copy the SetupOutcome
 * into the section, mostly by setting controls whose handlers do the writing. A new server
 * therefore has to be the shown section before its values are applied. Adding or deleting a server
 * also refreshes the window's queued servers.
 */
#include "config/window/SqlServersPage.h"

#include "config/setup/ApiKeyGenerator.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"
#include "config/window/TagControls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

#include <string.h>  // explicit_bzero

#include <exception>
#include <initializer_list>
#include <utility>

namespace pellora::config {

namespace {

const QString kTag = QStringLiteral("@Sql");
// Carried by the user name and password boxes and by their captions, so that a box and its caption
// go by the same tag.
const QString kNativeMember = QStringLiteral("NativeMember@Sql");
const QString kCrLf = QStringLiteral("\r\n");
const QString kDefaultStylesheet = QStringLiteral("default.css");

// The clients the server opens (Driver of the section); any other ODBC
// driver name may be typed in.
const QStringList kDrivers = {QStringLiteral("sqlite"),
                              QStringLiteral("postgresql"),
                              QStringLiteral("FreeTDS"),
                              QStringLiteral("ODBC Driver 18 for SQL Server"),
                              QStringLiteral("PostgreSQL Unicode"),
                              QStringLiteral("DSN")};

// The server takes a blank EncodeHTML (or anything but a number equal to
// 0) as "encode", so only such a 0 shows unticked.
bool EncodesHTML(const QString& value) {
    bool isNumber = false;
    // "0" and " 0.0 " parse to zero and show unticked; "", "no" and "1" show ticked, the first two
    // because they are no numbers at all.
    const double number = value.trimmed().toDouble(&isNumber);
    return !(isNumber && number == 0);
}

// Puts several controls into one grid cell. The layout makes the controls children of the new
// widget, which itself belongs to the parent, so nothing here needs deleting. With stretch the
// first control takes the spare width: a list followed by three links gets the factors 1, 0, 0, 0.
// Without it the factors are all 0, as for the two format options.
QWidget* Row(QWidget& parent, std::initializer_list<QWidget*> controls, bool stretch = true) {
    auto* row = new QWidget(&parent);
    auto* layout = new QHBoxLayout(row);
    // Without this the row's own margins would set its controls in from those placed directly in
    // the grid.
    layout->setContentsMargins(0, 0, 0, 0);
    bool first = true;
    for (QWidget* control : controls) {
        layout->addWidget(control, first && stretch ? 1 : 0);
        first = false;
    }
    return row;
}

}  // namespace

// Sales with Read gives "Sales (Read access) ", the trailing blank included; an empty database
// gives "None" whatever the access type.
QString ConfiguredDatabaseText(const QString& database, const QString& accessType) {
    if (database.isEmpty()) return QStringLiteral("None");
    return database + QStringLiteral(" (") + accessType + QStringLiteral(" access) ");
}

// The order matters: the later steps dereference the controls that BuildControls makes. The
// handlers are connected last, so filling the fixed lists while building stores nothing.
SqlServersPage::SqlServersPage(PageHost& window)
    : SettingsPage(window, QStringLiteral("Sql"), SectionType::Sql, kSqlPrefix) {
    setObjectName(QStringLiteral("frmSql"));
    BuildControls();
    LayOut();
    SetSelector(*servers_);
    ConnectEdits();
    ConnectLists();
}

void SqlServersPage::BuildControls() {
    QWidget& page = *this;
    servers_ = MakeComboBox(page, QStringLiteral("cmbSQLServer"), kTag);
    // Tagged apart from the other links of this row: adding a server needs no section on show,
    // while the others work on the shown one.
    add_ = MakeLink(page, QStringLiteral("btnAddNewSqlServer"), QStringLiteral("Add"), QStringLiteral("AlwaysOn@Sql"));
    delete_ = MakeLink(page, QStringLiteral("btnDeleteSqlSettings"), QStringLiteral("Delete"), kTag);
    test_ = MakeLink(page, QStringLiteral("btnTestSqlServer"), QStringLiteral("Test"), kTag);
    configuredDB_ = MakeLabel(page, QStringLiteral("None"), kTag);
    configuredDB_->setObjectName(QStringLiteral("lblConfiguredDB"));
    configure_ = MakeLink(page, QStringLiteral("btnConfigure"), QStringLiteral("Configure"), kTag);
    text_ = MakeOption(page, QStringLiteral("optText"), QStringLiteral("Text"), kTag);
    html_ = MakeOption(page, QStringLiteral("optHTML"), QStringLiteral("HTML"), kTag);
    ansiAttachment_ = MakeCheckBox(page, QStringLiteral("chkAnsiAttachment"), QStringLiteral("Ansi Attachment"), kTag);
    encodeHTML_ = MakeCheckBox(page, QStringLiteral("chkEncodeHTML"), QStringLiteral("Encode HTML"), kTag);
    stylesheet_ = MakeComboBox(page, QStringLiteral("cmbStylesheet"), kTag);
    refreshStylesheets_ = MakeLink(page, QStringLiteral("btnRefreshStylesheets"), QStringLiteral("Refresh"), kTag);
    clearStylesheet_ = MakeLink(page, QStringLiteral("btnClearStylesheet"), QStringLiteral("Clear"), kTag);
    timeout_ = MakeTextBox(page, QStringLiteral("txtTimeout"), kTag);
    lineWidth_ = MakeTextBox(page, QStringLiteral("txtLineWidth"), kTag);
    trusted_ = MakeOption(page, QStringLiteral("optTrusted"), QStringLiteral("Use Trusted Connection"),
                          QStringLiteral(":Native@Sql"));
    native_ = MakeOption(page, QStringLiteral("optSqlNative"), QStringLiteral("Use Sql Native Connection"),
                         QStringLiteral("Native@Sql"));
    username_ = MakeTextBox(page, QStringLiteral("txtSqlUsername"), kNativeMember);
    password_ = MakePasswordBox(page, QStringLiteral("txtSqlPassword"), kNativeMember);
    driver_ = MakeComboBox(page, QStringLiteral("cmbDriver"), kTag);
    // Editable, so the text can be a driver that the list lacks; the handler in ConnectEdits
    // stores the text and not the index.
    driver_->setEditable(true);
    driver_->addItems(kDrivers);
    // Adding items to an empty combo box selects the first one; this undoes it, so the page does
    // not start out naming a driver nobody chose.
    driver_->setCurrentIndex(-1);
    dataSource_ = MakeTextBox(page, QStringLiteral("txtDataSource"), kTag);
    maxResultBytes_ = MakeTextBox(page, QStringLiteral("txtMaxResultBytes"), kTag);
    primary_ = MakeComboBox(page, QStringLiteral("cmbPrimaryMailServer"), kTag);
    refreshPrimary_ = MakeLink(page, QStringLiteral("btnRefreshPrimaryMailServer"), QStringLiteral("Refresh"), kTag);
    clearPrimary_ = MakeLink(page, QStringLiteral("btnClearPrimaryMailServer"), QStringLiteral("Clear"), kTag);
    backup_ = MakeComboBox(page, QStringLiteral("cmbSecondaryMailServer"), kTag);
    refreshBackup_ = MakeLink(page, QStringLiteral("btnRefreshSecondaryMailServer"), QStringLiteral("Refresh"), kTag);
    clearBackup_ = MakeLink(page, QStringLiteral("btnClearSecondaryMailServer"), QStringLiteral("Clear"), kTag);
    emailWhenEmpty_ =
        MakeCheckBox(page, QStringLiteral("chkEmailWhenEmpty"), QStringLiteral("Email When Query Empty"), kTag);
    forceSetUser_ = MakeCheckBox(page, QStringLiteral("chkForceSetUser"), QStringLiteral("Force Set User"), kTag);
    prohibitedTokens_ = MakeTextBox(page, QStringLiteral("txtProhibitedTokens"), kTag);
    redirectAllEmailTo_ = MakeTextBox(page, QStringLiteral("txtRedirectAllEmailTo"), kTag);
    exceptionMode_ = MakeComboBox(page, QStringLiteral("cmbExceptionMode"), kTag);
    exceptionMode_->addItems({QStringLiteral("STOP"), QStringLiteral("CONTINUE")});
    // Undoes the automatic selection of STOP, as for the drivers above.
    exceptionMode_->setCurrentIndex(-1);
    allowedAttachmentFolders_ = MakeTextBox(page, QStringLiteral("txtAllowedAttachmentFolders"), kTag);
    allowedContentHosts_ = MakeTextBox(page, QStringLiteral("txtAllowedContentHosts"), kTag);
    // Starts without text; ShowApiKeyState fills it in when a section is loaded.
    apiKeyState_ = MakeLabel(page, QString(), kTag);
    apiKeyState_->setObjectName(QStringLiteral("lblApiKey"));
    generateApiKey_ = MakeLink(page, QStringLiteral("btnGenerateApiKey"), QStringLiteral("Generate"), kTag);

    // Two sets of options on one page: each choice excludes only its own kind.
    GroupOf(*this, {text_, html_});
    GroupOf(*this, {trusted_, native_});
}

// Arranges the controls in two grids side by side, captions in column 0 and controls in column 1,
// with headings across both. One row counter serves both grids, so it has to be reset between
// them.
void SqlServersPage::LayOut() {
    QWidget& page = *this;
    const QString section = PageSection();
    auto label = [&page](const char* text) { return MakeLabel(page, QString::fromLatin1(text), kTag); };
    // Makes a new label at each call, because a widget can sit in one layout only and three rows
    // need this hint.
    auto unlimited = [&page] { return MakeLabel(page, QStringLiteral("(0 = unlimited)"), kTag); };

    auto* left = new QGridLayout;
    int row = 0;
    // Advances the shared counter after placing the control, so caption and control land in the
    // same row and the next call starts one below.
    auto add = [&row](QGridLayout& grid, QWidget* caption, QWidget* control) {
        grid.addWidget(caption, row, 0);
        grid.addWidget(control, row++, 1);
    };
    left->addWidget(MakeHeading(page, QStringLiteral("SQL Server Instance"), section), row++, 0, 1, 2);
    add(*left, label("SQL Server Instance"), Row(page, {servers_, add_, delete_, test_}));
    add(*left, label("Database"), Row(page, {configuredDB_, configure_}));
    left->addWidget(MakeHeading(page, QStringLiteral("Appearence"), section), row++, 0, 1, 2);
    add(*left, label("Default Format"), Row(page, {text_, html_}, false));
    // The first check box takes the place of the caption, which puts the two side by side in one
    // row.
    add(*left, ansiAttachment_, encodeHTML_);
    add(*left, label("Stylesheet"), Row(page, {stylesheet_, refreshStylesheets_, clearStylesheet_}));
    add(*left, label("Timeout"), Row(page, {timeout_, unlimited()}));
    add(*left, label("Line Width"), Row(page, {lineWidth_, unlimited()}));
    left->addWidget(MakeHeading(page, QStringLiteral("Database Connection"), section), row++, 0, 1, 2);
    left->addWidget(trusted_, row++, 0, 1, 2);
    left->addWidget(native_, row++, 0, 1, 2);
    add(*left, MakeLabel(page, QStringLiteral("Username"), kNativeMember), username_);
    add(*left, MakeLabel(page, QStringLiteral("Password"), kNativeMember), password_);
    add(*left, label("Driver"), driver_);
    add(*left, label("Data Source"), dataSource_);
    add(*left, label("Max Result Bytes"), Row(page, {maxResultBytes_, unlimited()}));
    // The counter now points past the last used row (17 here, after rows 0 to 16). Giving that
    // empty row the stretch makes it take the spare height, so the rows above stay together at the
    // top.
    left->setRowStretch(row, 1);

    auto* right = new QGridLayout;
    row = 0;
    right->addWidget(MakeHeading(page, QStringLiteral("Mail Servers"), section), row++, 0, 1, 2);
    add(*right, label("Primary Server"), Row(page, {primary_, refreshPrimary_, clearPrimary_}));
    add(*right, label("Backup Server"), Row(page, {backup_, refreshBackup_, clearBackup_}));
    right->addWidget(MakeHeading(page, QStringLiteral("Other Settings"), section), row++, 0, 1, 2);
    right->addWidget(emailWhenEmpty_, row++, 0, 1, 2);
    right->addWidget(forceSetUser_, row++, 0, 1, 2);
    add(*right, label("Prohibited Tokens"), prohibitedTokens_);
    add(*right, label("Redirect All Email To"), redirectAllEmailTo_);
    add(*right, label("Exception Mode"), exceptionMode_);
    add(*right, label("Attachment Folders"), allowedAttachmentFolders_);
    add(*right, label("Content Hosts"), allowedContentHosts_);
    add(*right, label("Api Key"), Row(page, {apiKeyState_, generateApiKey_}));
    right->setRowStretch(row, 1);

    // Installed on the page itself; adding the two grids hands them over to it, and their widgets
    // become children of the page.
    auto* columns = new QHBoxLayout(this);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
}

// Connects the links, text boxes, options and check boxes. The handlers react to changes made in
// code as well as by the user, which is what lets ApplyNewServer and ApplySetup store values by
// just setting controls.
void SqlServersPage::ConnectEdits() {
    connect(add_, &QPushButton::clicked, this, &SqlServersPage::AddServer);
    connect(delete_, &QPushButton::clicked, this, &SqlServersPage::DeleteServer);
    connect(test_, &QPushButton::clicked, this, &SqlServersPage::TestServer);
    connect(configure_, &QPushButton::clicked, this, &SqlServersPage::ConfigureServer);
    connect(generateApiKey_, &QPushButton::clicked, this, &SqlServersPage::GenerateApiKey);

    const std::pair<QLineEdit*, const char*> plainTexts[] = {
        {username_, "SqlUsername"},
        {password_, "SqlPassword"},
        {dataSource_, "DataSource"},
        {prohibitedTokens_, "ProhibitedTokens"},
        {redirectAllEmailTo_, "RedirectAllEmailTo"},
        {allowedAttachmentFolders_, "AllowedAttachmentFolders"},
        {allowedContentHosts_, "AllowedContentHosts"},
    };
    for (const auto& [box, setting] : plainTexts) {
        // textChanged also fires on setText, unlike textEdited. The setting name is copied into
        // the closure as a pointer to a literal, which outlives the loop.
        connect(box, &QLineEdit::textChanged, this,
                [this, name = setting](const QString& text) { Persist(name, text); });
    }
    // Fires for a picked entry and for typed text alike.
    connect(driver_, &QComboBox::currentTextChanged, this, [this](const QString& text) { Persist("Driver", text); });

    Prompter& prompter = window_.Prompts();
    // Asks for the section at the time of the call: the shown one changes during the life of the
    // page, so a pointer taken here would go stale.
    auto shown = [this] { return Shown(); };
    // Builds the writer for one setting. The inner closure copies the name, since it is used long
    // after this function has returned.
    auto persistTo = [this](const char* name) {
        return [this, name](const std::string& value) { Persist(name, Text(value)); };
    };
    KeepNumeric(*timeout_, prompter, QStringLiteral("Timeout must be a number."), shown, "Timeout",
                persistTo("Timeout"));
    // The setting behind the line width is stored as Width, not under the caption's name.
    KeepNumeric(*lineWidth_, prompter, QStringLiteral("Line width must be a number."), shown, "Width",
                persistTo("Width"));
    KeepNumeric(*maxResultBytes_, prompter, QStringLiteral("Max result bytes must be a number."), shown,
                "MaxResultBytes", persistTo("MaxResultBytes"));

    // Loading shows the stored format without writing it: a missing one
    // is Text to the server as well.
    connect(text_, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !loading_) Persist("DefaultFormat", QStringLiteral("Text"));
    });
    connect(html_, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !loading_) Persist("DefaultFormat", QStringLiteral("HTML"));
    });
    // Switching between the two options signals both, one off and one on; acting on the latter
    // alone gives one write. Unlike the format above, this also runs while loading, because the
    // controls tagged for the login have to follow the loaded type.
    connect(trusted_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) ChooseConnectionType(*trusted_, "Trusted");
    });
    connect(native_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) ChooseConnectionType(*native_, "Sql");
    });
    const std::pair<QCheckBox*, const char*> flags[] = {
        {ansiAttachment_, "AnsiAttachment"},
        {encodeHTML_, "EncodeHTML"},
        {emailWhenEmpty_, "EmailWhenQueryEmpty"},
        {forceSetUser_, "ForceSetUser"},
    };
    for (const auto& [box, setting] : flags) {
        // Stores "1" or "0". LoadControls blocks this for two of the boxes and triggers it on
        // purpose for the other two.
        connect(box, &QCheckBox::toggled, this, [this, name = setting](bool on) {
            Persist(name, on ? QStringLiteral("1") : QStringLiteral("0"));
        });
    }
}

// Stores the lists by their selected entry and connects their Clear and Refresh links. The
// exception mode has neither link, as its two entries are fixed.
void SqlServersPage::ConnectLists() {
    const std::pair<QComboBox*, const char*> lists[] = {
        {stylesheet_, "Stylesheet"},
        {primary_, "PrimaryMailServer"},
        {backup_, "SecondaryMailServer"},
        {exceptionMode_, "ExceptionMode"},
    };
    for (const auto& [list, setting] : lists) {
        connect(list, &QComboBox::currentIndexChanged, this,
                [this, list = list, name = setting] { PersistSelection(*list, name); });
    }
    const std::pair<QPushButton*, QComboBox*> clears[] = {
        {clearStylesheet_, stylesheet_}, {clearPrimary_, primary_}, {clearBackup_, backup_}};
    // Deselecting is enough: the index change runs the handler connected above, which stores an
    // empty value.
    for (const auto& [link, list] : clears)
        connect(link, &QPushButton::clicked, list, [list = list] { list->setCurrentIndex(-1); });
    connect(refreshStylesheets_, &QPushButton::clicked, this, &SqlServersPage::RefreshStylesheets);
    // Each mail server list has its own link, so refreshing one leaves the selection of the other
    // alone.
    connect(refreshPrimary_, &QPushButton::clicked, this,
            [this] { Refill(*primary_, MailServerNames(), "PrimaryMailServer"); });
    connect(refreshBackup_, &QPushButton::clicked, this,
            [this] { Refill(*backup_, MailServerNames(), "SecondaryMailServer"); });
}

// The way from the controls to the shown section; without one, PersistShown drops the value. The
// comparison applies while loading only, so outside it a value is passed on even when it equals
// the stored one.
void SqlServersPage::Persist(const std::string& name, const QString& value) {
    const std::string text = value.toStdString();
    // Loading writes back what the controls show; a value they show as it
    // is stored needs no entry of its own.
    if (loading_ && Shown() != nullptr && Shown()->GetValue(name) == text) return;
    PersistShown(name, text);
}

// No selection is stored as an empty string, which LoadList turns back into no selection.
void SqlServersPage::PersistSelection(QComboBox& list, const char* setting) {
    Persist(setting, list.currentIndex() < 0 ? QString() : list.currentText());
}

// Brings the controls that depend on the login type in line with the chosen option and stores the
// type.
void SqlServersPage::ChooseConnectionType(QRadioButton& option, const char* value) {
    ToggleControls(window_.HostWidget(), TagOf(option));
    Persist("ConnectionType", QString::fromLatin1(value));
    // The cursor moves to the user name only when the user picks the native login on a visible
    // window; doing it while loading would take the focus away from the list used to switch
    // servers.
    if (&option == native_ && !loading_ && window_.HostWidget().isVisible()) username_->setFocus();
}

// ----- Loading a section -----

void SqlServersPage::LoadList(QComboBox& list, const char* setting, const QString& value) {
    // MatchFixedString ignores case, so a stored "stop" finds "STOP" at position 0. The write
    // below then replaces it with the list's spelling, since Persist compares exactly.
    const int position = value.isEmpty() ? -1 : list.findText(value, Qt::MatchFixedString);
    {
        // Unblocked, a change to -1 would store an empty name over one that the list does not
        // have.
        const QSignalBlocker quiet(&list);
        list.setCurrentIndex(position);
    }
    // A name the list lacks (a file or mail server not there yet) stays
    // stored: looking at a server must not lose what it names.
    if (position >= 0) PersistSelection(list, setting);
}

// Fills the controls from the section. ShowSection has already made it the shown one and set
// loading_, and both are needed: the handlers triggered here write to Shown(), and Persist drops
// the writes that would change nothing.
void SqlServersPage::LoadControls(Section& section) {
    auto value = [&section](const char* name) { return Text(section.GetValue(name)); };
    // Compared exactly. A missing type or another spelling leaves both options unchosen instead of
    // picking one for the user.
    const QString connectionType = value("ConnectionType");
    if (connectionType == QLatin1String("Trusted"))
        Choose(*trusted_);
    else if (connectionType == QLatin1String("Sql"))
        Choose(*native_);
    else
        ChooseNone({trusted_, native_});
    // Anything but the exact text HTML, blank included, shows as Text.
    Choose(value("DefaultFormat") == QLatin1String("HTML") ? *html_ : *text_);
    // These two show what the server makes of the stored value, blank included.
    for (const auto& [box, ticked] : {std::pair{encodeHTML_, EncodesHTML(value("EncodeHTML"))},
                                      std::pair{ansiAttachment_, value("AnsiAttachment") == QLatin1String("1")}}) {
        // Blocked, so a blank EncodeHTML shows as ticked but stays blank in the section.
        const QSignalBlocker quiet(box);
        box->setChecked(ticked);
    }
    // Missing, these two are written back as "1" and "0".
    for (const auto& [box, ticked] :
         {std::pair{emailWhenEmpty_, value("EmailWhenQueryEmpty") != QLatin1String("0")},
          std::pair{forceSetUser_, value("ForceSetUser") == QLatin1String("1")}}) {
        // setChecked signals nothing when the state stays the same, so the signal is sent by hand
        // and the handler gets to store a missing value. With ForceSetUser missing and the box
        // unticked, toggled(false) stores "0"; with "0" stored already, Persist finds it equal and
        // writes nothing.
        if (box->isChecked() == ticked)
            emit box->toggled(ticked);
        else
            box->setChecked(ticked);
    }
    // Setting a box to a new text runs its handler, but the text has just come from the section,
    // so Persist finds it equal and leaves the section alone.
    username_->setText(value("SqlUsername"));
    password_->setText(value("SqlPassword"));
    timeout_->setText(value("Timeout"));
    lineWidth_->setText(value("Width"));
    // Reads Shown() and not the section passed in; the two are the same here because ShowSection
    // sets shown_ before loading.
    ShowConfiguredDatabase();
    prohibitedTokens_->setText(value("ProhibitedTokens"));
    redirectAllEmailTo_->setText(value("RedirectAllEmailTo"));
    LoadList(*stylesheet_, "Stylesheet", value("Stylesheet"));
    LoadList(*primary_, "PrimaryMailServer", value("PrimaryMailServer"));
    LoadList(*backup_, "SecondaryMailServer", value("SecondaryMailServer"));
    LoadList(*exceptionMode_, "ExceptionMode", value("ExceptionMode"));
    driver_->setCurrentText(value("Driver"));
    dataSource_->setText(value("DataSource"));
    maxResultBytes_->setText(value("MaxResultBytes"));
    allowedAttachmentFolders_->setText(value("AllowedAttachmentFolders"));
    allowedContentHosts_->setText(value("AllowedContentHosts"));
    ShowApiKeyState();
}

// Reads the settings from the shown section, so after a change it has to be called once the new
// values are stored, as ApplySetup does.
void SqlServersPage::ShowConfiguredDatabase() {
    Section* section = Shown();
    configuredDB_->setText(section == nullptr ? QStringLiteral("None")
                                              : ConfiguredDatabaseText(Text(section->GetValue("ConfiguredDB")),
                                                                       Text(section->GetValue("AccessType"))));
}

void SqlServersPage::ShowApiKeyState() {
    // The key itself is shown once, when it is made; here only whether there is one.
    Section* section = Shown();
    const bool set = section != nullptr && !section->GetValue("ApiKey").empty();
    apiKeyState_->setText(set ? QStringLiteral("A key is set") : QStringLiteral("No key"));
}

// No section on show counts as valid, so AddServer also works on an empty page. The message takes
// ValidationError from the section right after the failed check; returning false makes OnSelected
// keep this section selected.
bool SqlServersPage::ValidateShown() {
    Section* section = Shown();
    if (section == nullptr || section->ValidateSqlSettings()) return true;
    ShowNeedsCorrection(window_.Prompts(), QStringLiteral("sever ") + ShownName(), Text(section->ValidationError));
    return false;
}

// ----- Add, Configure, Delete -----

void SqlServersPage::AddServer() {
    if (window_.Model() == nullptr || !openSetup_ || !ValidateShown()) return;
    SetupRequest request;
    request.caption = QStringLiteral("New Sql Server Instance");
    // The same list serves the dialog and the comparison below, so both judge by the same names.
    request.existingServers = ConfiguredServers();
    const std::optional<SetupOutcome> outcome = openSetup_(request);
    if (!outcome || outcome->server.isEmpty()) return;
    // The dialog refuses a configured name; the model must never hold two.
    for (const QString& existing : request.existingServers) {
        // Case is ignored: with Prod configured, PROD is refused.
        if (existing.compare(outcome->server, Qt::CaseInsensitive) == 0) {
            window_.Prompts().Show(MessageIcon::Warning, QStringLiteral("Duplicate Entry"),
                                   QStringLiteral("A server with this name already configured"));
            return;
        }
    }
    ApplyNewServer(*outcome);
}

void SqlServersPage::ApplyNewServer(const SetupOutcome& outcome) {
    // Makes the new section the shown one and loads it, which replaces the previous server's
    // values in the controls. The settings below would otherwise go to that previous server.
    // Loading is over when it returns, so from here on Persist passes every value on.
    AddAtTop(outcome.server);
    if (outcome.authenticationType == QLatin1String("Sql")) {
        Choose(*native_);
        username_->setText(outcome.username);
        password_->setText(outcome.password);
    } else {
        // The login in the outcome is not stored for a trusted connection.
        Choose(*trusted_);
    }
    ApplySetup(outcome);
    Choose(*text_);
    timeout_->setText(QStringLiteral("300"));
    // The page labels 0 as unlimited.
    lineWidth_->setText(QStringLiteral("0"));
    // Looked up without regard to case; when found, the list's own spelling is what gets stored.
    const int listed = stylesheet_->findText(kDefaultStylesheet, Qt::MatchFixedString);
    if (listed >= 0) stylesheet_->setCurrentIndex(listed);
    // Written even when the installation lacks the file: the server then says which one it missed.
    Persist("Stylesheet", listed >= 0 ? stylesheet_->itemText(listed) : kDefaultStylesheet);
    // Comes last, when the new section is in the model with its settings.
    window_.RefreshQueuedServers();
}

// Copies what the setup returned into the shown section, for new and existing servers alike.
// Database, access type and the temp table flag are overwritten in any case; driver, data source
// and key only when the outcome has one, so a blank does not erase what is stored.
void SqlServersPage::ApplySetup(const SetupOutcome& outcome) {
    Persist("ConfiguredDB", outcome.database);
    Persist("AccessType", outcome.accessType);
    Persist("AllowTempTables", outcome.allowTempTables != 0 ? QStringLiteral("1") : QStringLiteral("0"));
    if (!outcome.driver.isEmpty()) driver_->setCurrentText(outcome.driver);
    if (!outcome.dataSource.isEmpty()) dataSource_->setText(outcome.dataSource);
    if (!outcome.apiKey.empty()) {
        // Stored before the label is refreshed, because ShowApiKeyState looks into the section.
        PersistShown("ApiKey", outcome.apiKey);
        ShowApiKeyState();
    }
    ShowConfiguredDatabase();
}

// Opens the setup for the shown server, filled in with its current settings. The name is read-only
// there because it identifies the section.
void SqlServersPage::ConfigureServer() {
    Section* section = Shown();
    if (section == nullptr || !openSetup_) return;
    SetupRequest request;
    request.server = ShownName();
    request.caption = QStringLiteral("Sql Server Instance ") + request.server;
    request.isServerReadOnly = true;
    request.database = Text(section->GetValue("ConfiguredDB"));
    request.accessType = Text(section->GetValue("AccessType"));
    // Only an exact "1" counts as allowed; a missing value becomes 0.
    request.allowTempTables = section->GetValue("AllowTempTables") == "1" ? 1 : 0;
    request.driver = Text(section->GetValue("Driver"));
    request.dataSource = Text(section->GetValue("DataSource"));
    request.apiKey = section->GetValue("ApiKey");
    request.outbox = section->GetValue("Outbox") == "1";
    // The login goes along for a native connection only; otherwise the request keeps its default
    // authentication type and no user name.
    if (native_->isChecked()) {
        request.authenticationType = QStringLiteral("Sql");
        request.username = username_->text();
        request.password = password_->text();
    }
    const std::optional<SetupOutcome> outcome = openSetup_(request);
    // The pointer is compared again after the setup returns: if another section is on show by
    // then, the outcome must not be written into it.
    if (outcome && Shown() == section) ApplySetup(*outcome);
}

// Builds the question first, while ShownName still has a section to read. Any answer but Yes
// leaves everything as it was.
void SqlServersPage::DeleteServer() {
    if (Shown() == nullptr) return;
    const QString question = QStringLiteral("Do you want to delete settings for server ") + ShownName() +
                             QStringLiteral("?");
    if (AskDeleteSection(window_.Prompts(), question) != Answer::Yes) return;
    // Loads the first remaining server or starts the page brand new.
    DeleteShown();
    // With no server left nothing was loaded; the labels must not tell of the deleted one.
    ShowConfiguredDatabase();
    ShowApiKeyState();
    window_.RefreshQueuedServers();
}

// ----- The daemon's key -----

void SqlServersPage::GenerateApiKey() {
    Section* section = Shown();
    if (section == nullptr) return;
    Prompter& prompter = window_.Prompts();
    // Taken once up front and used in both messages.
    const QString name = ShownName();
    // Replacing a key cuts off the database server until it has the new one.
    if (!section->GetValue("ApiKey").empty() &&
        prompter.AskYesNo(MessageIcon::Warning, QStringLiteral("Api Key"),
                          QStringLiteral("Server ") + name +
                              QStringLiteral(" has a key already. Calls with the old key are refused once the "
                                             "settings are saved. Do you want a new key?")) != Answer::Yes)
        return;
    std::string key;
    // A failure to make a key is reported and ends here, before anything is stored, so an existing
    // key stays in place.
    try {
        key = NewApiKey();
    } catch (const std::exception& e) {
        prompter.Show(MessageIcon::Error, QStringLiteral("Api Key"), Text(e.what()));
        return;
    }
    // Puts the key into the model; as the question above says, the old one is refused once the
    // settings are saved.
    PersistShown("ApiKey", key);
    ShowApiKeyState();
    prompter.Show(MessageIcon::Information, QStringLiteral("Api Key"),
                  QStringLiteral("The new key of server ") + name + QStringLiteral(" is:") + kCrLf + kCrLf +
                      Text(key) + kCrLf + kCrLf +
                      QStringLiteral("Copy it now into the settings of sp_sendPLR on that server. It is saved "
                                     "scrambled with the settings and is not shown again."));
    // Wipes the local buffer after its last use in the message. A plain memset could be dropped by
    // the compiler, since the string is not read again.
    explicit_bzero(key.data(), key.size());
}

}  // namespace pellora::config
