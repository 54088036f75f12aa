/*
 * Collects where the mail procedure is to go and how to connect there, then has it installed.
 * Construction builds the controls and lists the local instances; the setters then fill in a
 * caller's values, and their order counts, because a listed server name brings its own client
 * fields and a changed name empties the database box. Listing databases and installing both
 * connect with what Target() reads from the controls at that moment. Setup runs through
 * SetupStoredProcedure to InstallBinding, and only a successful install sets configured_ and
 * accepts the dialog. After a failed one the dialog stays open with its entries.
 */
#include "config/window/SqlSetupDialog.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/WipeSecret.h"
#include "config/setup/DatabaseSetup.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"
#include "config/window/TagControls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <utility>

namespace pellora::config {

namespace {

const QString kTag = QStringLiteral("@Setup");
// Carried by the login boxes alone. The two tags below belong to the options themselves and are
// what ChooseTrusted passes to ToggleControls.
const QString kNativeMember = QStringLiteral("NativeMember@Setup");
const QString kTrustedTag = QStringLiteral(":Native@Setup");
const QString kNativeTag = QStringLiteral("Native@Setup");

const QString kExplanation = QStringLiteral(
    "Setup needs to install a stored procedure called sp_sendPLR. You can then call this procedure from your SQL "
    "scripts to send email. We strongly recommend installing sp_sendPLR in the Master database since it then becomes "
    "available to all other databases on your server");

// The hourglass while the database is asked, restored however the call ends.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack, so each push needs exactly one pop. Declared inside a
    // try block, the object is gone before the handler runs, and the message box there appears
    // with the normal cursor.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would pop the cursor a second time.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

std::string Utf8(const QString& text) { return text.toStdString(); }

// PostgreSQL has no master database; postgres takes its place.
int DefaultDatabaseIndex(const QComboBox& databases) {
    // The order is a preference: where both names exist, master wins. MatchFixedString ignores
    // case, so "Master" is found too.
    for (const QString& name : {QStringLiteral("master"), QStringLiteral("postgres")}) {
        const int index = databases.findText(name, Qt::MatchFixedString);
        if (index >= 0) return index;
    }
    // With -1 the caller clears the selection Qt gave the first row, so no arbitrary database is
    // offered and Setup asks for a name.
    return -1;
}

}  // namespace

SqlSetupDialog::SqlSetupDialog(SqlSetupDialogOptions options, Prompter& prompter, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), prompter_(prompter) {
    setObjectName(QStringLiteral("frmNewSqlServer"));
    setWindowTitle(QStringLiteral("New Sql Server Instance"));
    // The controls must exist before the next two calls, which read and set them.
    BuildControls();
    ListInstances({});
    ChooseTrusted(true);
}

// The key is overwritten before its memory is released.
SqlSetupDialog::~SqlSetupDialog() { WipeSecretBuffer(apiKey_); }

void SqlSetupDialog::BuildControls() {
    servers_ = MakeComboBox(*this, QStringLiteral("ddcSqlServers"), kTag);
    servers_->setEditable(true);
    driver_ = MakeComboBox(*this, QStringLiteral("cmbDriver"), kTag);
    driver_->setEditable(true);
    driver_->addItems({QString::fromLatin1(kPostgresDriver), QStringLiteral("DSN")});
    dataSource_ = MakeTextBox(*this, QStringLiteral("txtDataSource"), kTag);
    databases_ = MakeComboBox(*this, QStringLiteral("cmbDatabase"), kTag);
    databases_->setEditable(true);
    // The box and its line edit are both watched, so focus is noticed whichever of them receives
    // it. lineEdit() is null until setEditable(true), which therefore comes first.
    databases_->installEventFilter(this);
    databases_->lineEdit()->installEventFilter(this);

    auto* connection = new QGroupBox(QStringLiteral("Connection"), this);
    connection->setObjectName(QStringLiteral("fraConnection"));
    // Radio buttons exclude one another within the same parent. Each pair has its own group box,
    // so choosing a connection leaves the access choice alone.
    trusted_ = MakeOption(*connection, QStringLiteral("optTrusted"), QStringLiteral("Use Trusted Connection"), kTrustedTag);
    native_ = MakeOption(*connection, QStringLiteral("optSqlNative"), QStringLiteral("Use Sql Native Connection"),
                         kNativeTag);
    user_ = MakeTextBox(*connection, QStringLiteral("txtSqlUsername"), kNativeMember);
    password_ = MakePasswordBox(*connection, QStringLiteral("txtSqlPassword"), kNativeMember);
    auto* login = new QGridLayout(connection);
    login->addWidget(trusted_, 0, 0, 1, 2);
    login->addWidget(native_, 1, 0, 1, 2);
    login->addWidget(MakeLabel(*connection, QStringLiteral("Username"), kTag), 2, 0);
    login->addWidget(user_, 2, 1);
    login->addWidget(MakeLabel(*connection, QStringLiteral("Password"), kTag), 3, 0);
    login->addWidget(password_, 3, 1);

    auto* access = new QGroupBox(this);
    access->setObjectName(QStringLiteral("fraAccess"));
    allUsers_ = MakeOption(*access, QStringLiteral("optAllUsers"), QStringLiteral("All users of the SQL server"), kTag);
    sysAdmins_ = MakeOption(*access, QStringLiteral("optSysAdmins"), QStringLiteral("Sys admins only"), kTag);
    allUsers_->setChecked(true);
    auto* accessLayout = new QVBoxLayout(access);
    accessLayout->addWidget(allUsers_);
    accessLayout->addWidget(sysAdmins_);
    allowTempTables_ = MakeCheckBox(*this, QStringLiteral("chkAllowTempTables"),
                                    QStringLiteral("Allow temporary tables in queries"), kTag);

    QPushButton* refresh = MakeLink(*this, QStringLiteral("lnkRefresh"), QStringLiteral("Refresh"), kTag);
    QPushButton* review = MakeLink(*this, QStringLiteral("lnkReviewProcedure"), QStringLiteral("Review Procedure"), kTag);
    auto* help = new QPushButton(QStringLiteral("&Help"), this);
    help->setObjectName(QStringLiteral("btnHelp"));
    auto* setup = new QPushButton(QStringLiteral("&Setup Stored Procedure"), this);
    setup->setObjectName(QStringLiteral("btnSetup"));
    setup->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));

    QLabel* explanation = MakeLabel(*this, kExplanation, kTag);
    explanation->setWordWrap(true);

    auto* grid = new QGridLayout;
    grid->addWidget(MakeLabel(*this, QStringLiteral("Sql Instance"), kTag), 0, 0);
    grid->addWidget(servers_, 0, 1);
    grid->addWidget(MakeLabel(*this, QStringLiteral("Client"), kTag), 1, 0);
    grid->addWidget(driver_, 1, 1);
    grid->addWidget(MakeLabel(*this, QStringLiteral("Data Source"), kTag), 2, 0);
    grid->addWidget(dataSource_, 2, 1);
    grid->addWidget(MakeLabel(*this, QStringLiteral("Database"), kTag), 3, 0);
    grid->addWidget(databases_, 3, 1);
    grid->addWidget(refresh, 3, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(setup);
    buttons->addWidget(cancel);
    auto* page = new QVBoxLayout(this);
    page->addLayout(grid);
    page->addWidget(connection);
    page->addWidget(explanation);
    page->addWidget(MakeLabel(*this, QStringLiteral("Who do you want to have access to this procedure?"), kTag));
    page->addWidget(access);
    page->addWidget(allowTempTables_);
    page->addWidget(review, 0, Qt::AlignLeft);
    page->addLayout(buttons);

    // activated reports only the user's own picks. Code that selects a row, such as SetServer, has
    // to call OnInstancePicked itself.
    connect(servers_, &QComboBox::activated, this, &SqlSetupDialog::OnInstancePicked);
    // The databases listed belong to the server named before. This fires for changes made by code
    // as well as typing, so SetDatabase has to follow SetServer and SetConfiguredServers, or its
    // value is lost.
    connect(servers_, &QComboBox::editTextChanged, this, [this] {
        databases_->clear();
        databases_->setEditText(QString());
    });
    // clicked, unlike toggled, is not emitted by setChecked, so ChooseTrusted does not set itself
    // off again.
    connect(trusted_, &QRadioButton::clicked, this, [this] { ChooseTrusted(true); });
    connect(native_, &QRadioButton::clicked, this, [this] { ChooseTrusted(false); });
    connect(refresh, &QPushButton::clicked, this, &SqlSetupDialog::RefreshDatabases);
    connect(review, &QPushButton::clicked, this, &SqlSetupDialog::ReviewProcedure);
    connect(help, &QPushButton::clicked, this, [this] { emit HelpRequested(kHelpTopic); });
    connect(setup, &QPushButton::clicked, this, &SqlSetupDialog::SetupStoredProcedure);
    // QDialog rejects on Esc as well: hidden, Configured stays false.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs once from the constructor with nothing configured and again from SetConfiguredServers. Rows
// of the box and entries of instances_ keep the same order, since OnInstancePicked uses the row
// number as its index.
void SqlSetupDialog::ListInstances(std::vector<SqlInstance> configured) {
    std::vector<std::vector<SqlInstance>> lists{std::move(configured), ListPostgresClusters(options_.postgresClusters)};
    if (options_.listOdbcDataSources) lists.push_back(ListOdbcDataSources());
    instances_ = MergeInstances(lists);
    // Read before clear(), which empties the text as well. A name already shown survives the new
    // listing, but its client fields are not looked up again; only an empty box takes the first
    // instance and its client.
    const QString typed = servers_->currentText();
    servers_->clear();
    for (const SqlInstance& instance : instances_) servers_->addItem(QString::fromStdString(instance.Name));
    if (!typed.isEmpty()) {
        servers_->setEditText(typed);
    } else if (!instances_.empty()) {
        servers_->setCurrentIndex(0);
        OnInstancePicked(0);
    }
}

void SqlSetupDialog::OnInstancePicked(int index) {
    // In an editable box Qt's default is to append a typed name as a new row on Enter. With three
    // instances that is row 3, which has no entry here, so the client fields stay as they are.
    if (index < 0 || static_cast<std::size_t>(index) >= instances_.size()) return;
    const SqlInstance& instance = instances_[static_cast<std::size_t>(index)];
    SetDriver(QString::fromStdString(instance.Driver));
    SetDataSource(QString::fromStdString(instance.DataSource));
}

void SqlSetupDialog::ChooseTrusted(bool trusted) {
    (trusted ? trusted_ : native_)->setChecked(true);
    ToggleControls(*this, trusted ? kTrustedTag : kNativeTag);
    // While the constructor or a setter runs before the dialog is shown, the focus is left alone;
    // a click on the option moves it to the user name.
    if (!trusted && isVisible()) user_->setFocus();
}

// Fetches the databases only when the user reaches the box and it has no rows, so opening the
// dialog needs no connection. Text without rows still counts as empty. The event is passed on in
// either case.
bool SqlSetupDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && (watched == databases_ || watched == databases_->lineEdit()) &&
        databases_->count() == 0)
        RefreshDatabases();
    return QDialog::eventFilter(watched, event);
}

SetupTarget SqlSetupDialog::Target() const {
    SetupTarget target;
    target.Driver = Utf8(Driver());
    target.DataSource = Utf8(DataSource());
    target.Server = Utf8(Server());
    target.Trusted = trusted_->isChecked();
    // A login typed earlier stays in its boxes when the user switches to Trusted, but is not
    // handed over. User name and password are taken untrimmed, as blanks may belong to them.
    if (!target.Trusted) {
        target.User = Utf8(user_->text());
        target.Password = Utf8(password_->text());
    }
    return target;
}

void SqlSetupDialog::RefreshDatabases() {
    // Returns without a message, because mere focus can lead here before the form is filled in. An
    // empty password is let through.
    if (Server().isEmpty() || (native_->isChecked() && user_->text().isEmpty())) return;
    const QString remembered = databases_->currentText();
    std::vector<std::string> names;
    try {
        const WaitCursor wait;
        // The names go into a local list first, so a failed connection leaves the rows and the
        // text of the box untouched.
        names = ListDatabases(Target());
    } catch (const SetupError& error) {
        prompter_.Show(MessageIcon::Warning, QString::fromStdString(error.Title()), QString::fromStdString(error.what()));
        return;
    }
    databases_->clear();
    for (const std::string& name : names) databases_->addItem(QString::fromStdString(name));
    // What the user or SetDatabase entered wins over the default, even when the server did not
    // list it.
    if (!remembered.isEmpty())
        databases_->setEditText(remembered);
    else
        databases_->setCurrentIndex(DefaultDatabaseIndex(*databases_));
}

void SqlSetupDialog::ReviewProcedure() {
    // Chosen by the client shown in the dialog, since reviewing makes no connection.
    const std::filesystem::path file = ReviewFile(IsPostgresDriver(Utf8(Driver())), options_.home, options_.postgresShare);
    QFile in(QString::fromStdString(file.string()));
    // The order matters: an empty path is never opened, and the size is checked before readAll()
    // takes the whole file into memory.
    if (file.empty() || !in.open(QIODevice::ReadOnly) || in.size() > static_cast<qint64>(kMaxScriptBytes)) {
        prompter_.Show(MessageIcon::Warning, QStringLiteral("Review Procedure"),
                       QStringLiteral("The procedure's script cannot be read: ") +
                           (file.empty() ? QString::fromLatin1(kProcedureScript) : in.fileName()));
        return;
    }
    // Opened with show(), so the setup dialog does not wait for it. It deletes itself on closing,
    // or goes with its parent if that ends first.
    auto* viewer = new QDialog(this);
    viewer->setObjectName(QStringLiteral("frmReviewProcedure"));
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(in.fileName());
    auto* text = new QPlainTextEdit(QString::fromUtf8(in.readAll()), viewer);
    text->setObjectName(QStringLiteral("txtProcedure"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* layout = new QVBoxLayout(viewer);
    layout->addWidget(text);
    viewer->resize(720, 560);
    viewer->show();
}

// existing_ is empty until SetExistingServers is called, and then no name is refused. To set up a
// configured server again, its own name must be absent from that list.
bool SqlSetupDialog::IsDuplicate(const QString& server) const {
    return existing_.contains(server, Qt::CaseInsensitive);
}

void SqlSetupDialog::SetupStoredProcedure() {
    // Both values arrive trimmed, so a name made of blanks counts as missing. These checks come
    // before any contact with the database.
    if (Server().isEmpty() || Database().isEmpty()) {
        prompter_.Show(MessageIcon::Warning, QStringLiteral("Missing Information"),
                       QStringLiteral("Please provide a server name and a database name for the installation to proceed"));
        return;
    }
    if (IsDuplicate(Server())) {
        prompter_.Show(MessageIcon::Warning, QStringLiteral("Duplicate Entry"),
                       QStringLiteral("A server with this name already configured"));
        return;
    }
    if (!InstallBinding()) return;
    // Set before accept(), so whoever reacts to the closing already sees Configured() as true.
    configured_ = true;
    accept();
}

bool SqlSetupDialog::InstallBinding() {
    // The outbox needs neither the access choices nor the key, so this branch returns before they
    // are gathered and apiKey_ stays as SetApiKey left it.
    if (outbox_) {
        try {
            const WaitCursor wait;
            InstallOutboxBinding(InstallFolder(options_.home), Target(), Utf8(Database()));
        } catch (const SetupError& error) {
            prompter_.Show(MessageIcon::Warning, QString::fromStdString(error.Title()),
                           QString::fromStdString(error.what()));
            return false;
        } catch (const PelloraError& error) {
            // A SetupError brings its own title; this type is shown under a fixed one.
            prompter_.Show(MessageIcon::Warning, QStringLiteral("Setup Error"),
                           QString::fromStdString(error.Description()));
            return false;
        }
        return true;
    }
    SetupChoices choices;
    choices.Database = Utf8(Database());
    choices.Access = sysAdmins_->isChecked() ? AccessType::Sysadmin : AccessType::Public;
    choices.AllowTempTables = allowTempTables_->isChecked();
    // This is a second copy of the key, which is why both the success path and the handler below
    // wipe it.
    choices.ApiKey = apiKey_;
    choices.InstallRoot = options_.home;
    // On PostgreSQL the database learns which section it is and where the
    // daemon listens, as `pellora setup-db` sets them, so sp_sendPLR works
    // with no further setting.
    choices.SqlServerName = Utf8(Server());
    try {
        choices.DaemonUrl = DaemonUrl(InstallFolder(options_.home));
    } catch (const PelloraError&) {
        // Settings that cannot be read leave pellora.url as it is; Test says why.
    }
    try {
        const WaitCursor wait;
        std::string key = InstallProcedure(Target(), choices);
        // Assigning over a string may merely release its old buffer, so the old key is wiped
        // first. If InstallProcedure throws, this line is not reached and apiKey_ still holds the
        // section's key.
        WipeSecretBuffer(apiKey_);
        apiKey_ = std::move(key);
        WipeSecretBuffer(choices.ApiKey);
    } catch (const SetupError& error) {
        WipeSecretBuffer(choices.ApiKey);
        prompter_.Show(MessageIcon::Warning, QString::fromStdString(error.Title()), QString::fromStdString(error.what()));
        return false;
    }
    return true;
}

// Disabling keeps the check marks, so AccessType() and AllowTempTables() go on reporting them in
// outbox mode.
void SqlSetupDialog::SetOutbox(bool outbox) {
    outbox_ = outbox;
    // What the outbox binding leaves alone is not offered.
    allUsers_->setEnabled(!outbox);
    sysAdmins_->setEnabled(!outbox);
    allowTempTables_->setEnabled(!outbox);
}

QString SqlSetupDialog::Server() const { return servers_->currentText().trimmed(); }

// A listed name also brings its Driver and DataSource, so a caller with values of its own must set
// those afterwards. An unlisted name keeps the client shown.
void SqlSetupDialog::SetServer(const QString& server) {
    const int index = servers_->findText(server, Qt::MatchFixedString);
    if (index >= 0) {
        servers_->setCurrentIndex(index);
        OnInstancePicked(index);
    }
    // The search ignores case, so this restores the caller's spelling: "sql1" may select the row
    // "SQL1", yet the box then reads "sql1".
    servers_->setEditText(server);
}

// Disabling the box blocks both typing and the drop-down list, while SetServer still works.
void SqlSetupDialog::SetServerReadOnly(bool readOnly) { servers_->setEnabled(!readOnly); }

void SqlSetupDialog::SetExistingServers(const QStringList& names) { existing_ = names; }

void SqlSetupDialog::SetConfiguredServers(const std::vector<SqlInstance>& servers) { ListInstances(servers); }

QString SqlSetupDialog::Driver() const { return driver_->currentText().trimmed(); }
void SqlSetupDialog::SetDriver(const QString& driver) { driver_->setEditText(driver); }
QString SqlSetupDialog::DataSource() const { return dataSource_->text().trimmed(); }
void SqlSetupDialog::SetDataSource(const QString& dataSource) { dataSource_->setText(dataSource); }

QString SqlSetupDialog::Database() const { return databases_->currentText().trimmed(); }
void SqlSetupDialog::SetDatabase(const QString& database) { databases_->setEditText(database); }

QString SqlSetupDialog::AuthenticationType() const {
    return trusted_->isChecked() ? QStringLiteral("Trusted") : QStringLiteral("Sql");
}
void SqlSetupDialog::SetAuthenticationType(const QString& type) {
    // Only "Sql", in any case, selects the login; an empty or unknown value falls back to Trusted.
    ChooseTrusted(type.compare(QStringLiteral("Sql"), Qt::CaseInsensitive) != 0);
}

// Returned even when Trusted is chosen, so AuthenticationType() decides whether the login counts.
QString SqlSetupDialog::Username() const { return user_->text(); }
void SqlSetupDialog::SetUsername(const QString& user) { user_->setText(user); }
QString SqlSetupDialog::Password() const { return password_->text(); }
void SqlSetupDialog::SetPassword(const QString& password) { password_->setText(password); }

QString SqlSetupDialog::AccessType() const {
    return sysAdmins_->isChecked() ? QStringLiteral("sysadmin") : QStringLiteral("public");
}
void SqlSetupDialog::SetAccessType(const QString& access) {
    (access.compare(QStringLiteral("sysadmin"), Qt::CaseInsensitive) == 0 ? sysAdmins_ : allUsers_)->setChecked(true);
}

int SqlSetupDialog::AllowTempTables() const { return allowTempTables_->isChecked() ? 1 : 0; }
// Any non-zero value ticks the box, so a stored 5 is read back as 1.
void SqlSetupDialog::SetAllowTempTables(int allow) { allowTempTables_->setChecked(allow != 0); }

void SqlSetupDialog::SetApiKey(std::string key) {
    WipeSecretBuffer(apiKey_);
    apiKey_ = std::move(key);
    // Moving a short string copies its characters and can leave them behind in the source, so the
    // parameter is wiped as well.
    WipeSecretBuffer(key);
}

}  // namespace pellora::config
