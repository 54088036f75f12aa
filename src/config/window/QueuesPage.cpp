#include "config/window/QueuesPage.h"

#include "config/window/FilterDialog.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"
#include "config/window/TagControls.h"
#include "common/Error.h"
#include "config/model/Model.h"
#include "common/TextTools.h"
#include "server/queue/NextRun.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <memory>
#include <array>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <utility>

namespace pellora::config {

namespace {

const QString kTag = QStringLiteral("@Queue");
// The characters a queue name may not hold: they separate names in Queues
// and in search expressions, or a file name elsewhere cannot hold them.
const QString kRefusedInNames = QStringLiteral(":;*?\"<>|'`,{}[]");

// One day's check box: the widget's object name, the caption shown, and the lower-case name stored
// in `days`.
struct DayBox {
    const char* objectName;
    const char* caption;
    const char* name;
};
// Monday to Sunday: the order `days` is written in.
constexpr std::array<DayBox, 7> kDays = {{{"chkMonday", "Mon", "monday"},
                                          {"chkTuesday", "Tue", "tuesday"},
                                          {"chkWednesday", "Wed", "wednesday"},
                                          {"chkThursday", "Thu", "thursday"},
                                          {"chkFriday", "Fri", "friday"},
                                          {"chkSaturday", "Sat", "saturday"},
                                          {"chkSunday", "Sun", "sunday"}}};

// LoadSchedule relies on this order when no entry equals the stored text: index 0 is hours and
// index 1 is minutes.
const QStringList kSpans = {QStringLiteral("Hour(s)"), QStringLiteral("Minute(s)")};

// The pickers show what is written, whatever the user's locale.
QTimeEdit* MakeTimePicker(QWidget& parent, const QString& objectName, const QString& tag) {
    auto* picker = new QTimeEdit(&parent);
    picker->setObjectName(objectName);
    SetTag(*picker, tag);
    // The C locale makes the AP part read AM or PM, the same as the text QueueTimeText writes.
    picker->setLocale(QLocale::c());
    picker->setDisplayFormat(QStringLiteral("h:mm:ss AP"));
    return picker;
}

QDateEdit* MakeDatePicker(QWidget& parent, const QString& objectName, const QString& tag) {
    auto* picker = new QDateEdit(&parent);
    picker->setObjectName(objectName);
    SetTag(*picker, tag);
    picker->setLocale(QLocale::c());
    picker->setDisplayFormat(QStringLiteral("M/d/yyyy"));
    // The server reads four-digit years only.
    picker->setDateRange(QDate(1900, 1, 1), QDate(9999, 12, 31));
    picker->setCalendarPopup(true);
    return picker;
}

// The current time without its seconds, so that QueueTimeText writes the short form: 14:30:45
// becomes 14:30:00 and is written as "2:30 PM".
QTime CurrentMinute() {
    const QTime now = QTime::currentTime();
    return QTime(now.hour(), now.minute());
}

// An empty Queues names no queue at all, not one without a name.
QStringList QueueEntries(const std::string& queues) {
    return queues.empty() ? QStringList() : Text(queues).split(QLatin1Char(','));
}

// Compares whole entries without regard to case: "Night" matches "night" but not "nightly".
bool Names(const QStringList& entries, const QString& name) {
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace

// Leaves the seconds out when they are zero: 14:30:00 gives "2:30 PM" and 23:59:59 gives "11:59:59
// PM". Midnight gives "12:00 AM", the form of the default start time.
QString QueueTimeText(const QTime& time) {
    return QLocale::c().toString(time, time.second() == 0 ? QStringLiteral("h:mm AP") : QStringLiteral("h:mm:ss AP"));
}

// Month first and without leading zeros, the same format the date pickers show.
QString QueueDateText(const QDate& date) { return QLocale::c().toString(date, QStringLiteral("M/d/yyyy")); }

// Turns stored text into a time, or into nothing when it is blank or unreadable; each caller picks
// its own fallback. Blank is settled before TryTimeText is asked, so it counts as no time whatever
// that function would make of it.
std::optional<QTime> ReadQueueTime(const QString& text) {
    if (IsBlankText(text.toStdString())) return std::nullopt;
    const std::optional<std::chrono::seconds> time = TryTimeText(text.toStdString());
    if (!time) return std::nullopt;
    // The time arrives as seconds since midnight: 52200 becomes 14:30:00. addSecs wraps round at
    // 24 hours.
    return QTime(0, 0).addSecs(static_cast<int>(time->count()));
}

std::optional<QDate> ReadQueueDate(const QString& text) {
    const std::optional<std::chrono::local_days> day = TryDateText(text.toStdString());
    if (!day) return std::nullopt;
    // A local_days value is only a count of days, so it is converted to a calendar date to get at
    // its parts. The month and day convert to unsigned and no further by themselves, hence the
    // double casts.
    const std::chrono::year_month_day date{*day};
    return QDate(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                 static_cast<int>(static_cast<unsigned>(date.day())));
}

QueuesPage::QueuesPage(PageHost& window) : SettingsPage(window, QStringLiteral("Queue"), SectionType::Queue, "") {
    setObjectName(QStringLiteral("frmQueues"));
    BuildControls();
    LayOut();
    SetSelector(*queues_);
    ConnectEdits();
    ConnectOptions();
}

void QueuesPage::BuildControls() {
    QWidget& page = *this;
    queues_ = MakeComboBox(page, QStringLiteral("cmbQueues"), kTag);
    addQueue_ = MakeLink(page, QStringLiteral("btnAddQueue"), QStringLiteral("Add"), QStringLiteral("AlwaysOn@Queue"));
    deleteQueue_ = MakeLink(page, QStringLiteral("btnDeleteQueue"), QStringLiteral("Delete"), kTag);
    testQueue_ = MakeLink(page, QStringLiteral("btnTestQueue"), QStringLiteral("Test"), kTag);
    title_ = MakeTextBox(page, QStringLiteral("txtQueueTitle"), kTag);

    daily_ = MakeOption(page, QStringLiteral("optDaily"), QStringLiteral("Daily"), QStringLiteral(":Weekly@Queue"));
    weekly_ = MakeOption(page, QStringLiteral("optWeekly"), QStringLiteral("Weekly"), QStringLiteral("Weekly@Queue"));
    everyFrame_ = new QGroupBox(QStringLiteral("Daily"), &page);
    everyFrame_->setObjectName(QStringLiteral("fraEvery"));
    every_ = MakeTextBox(page, QStringLiteral("txtEvery"), kTag);
    everySpan_ = MakeLabel(page, QStringLiteral("Day"), kTag);
    everySpan_->setObjectName(QStringLiteral("lblEverySpan"));
    for (std::size_t index = 0; index < kDays.size(); ++index)
        days_[index] = MakeCheckBox(page, QString::fromLatin1(kDays[index].objectName),
                                    QString::fromLatin1(kDays[index].caption), QStringLiteral("WeeklyMember@Queue"));

    occursOnce_ = MakeOption(page, QStringLiteral("optOccursOnce"), QStringLiteral("Occurs Once At"),
                             QStringLiteral("OccursOnce:OccursEvery@Queue"));
    occursOnceAt_ = MakeTimePicker(page, QStringLiteral("txtOccursOnce"), QStringLiteral("OccursOnceMember@Queue"));
    occursEvery_ = MakeOption(page, QStringLiteral("optOccursEvery"), QStringLiteral("Occurs Every"),
                              QStringLiteral("OccursEvery:OccursOnce@Queue"));
    const QString everyMember = QStringLiteral("OccursEveryMember@Queue");
    occursEveryCount_ = MakeTextBox(page, QStringLiteral("txtOccursEvery"), everyMember);
    span_ = MakeComboBox(page, QStringLiteral("cmbSpan"), everyMember);
    span_->addItems(kSpans);
    startTime_ = MakeTimePicker(page, QStringLiteral("txtStartTime"), everyMember);
    endTime_ = MakeTimePicker(page, QStringLiteral("txtEndTime"), everyMember);

    startDate_ = MakeDatePicker(page, QStringLiteral("txtStartDate"), kTag);
    noEndDate_ = MakeOption(page, QStringLiteral("optNoEndDate"), QStringLiteral("No End Date"),
                            QStringLiteral(":EndDate@Queue"));
    hasEndDate_ = MakeOption(page, QStringLiteral("optEndDate"), QStringLiteral("End Date"),
                             QStringLiteral("EndDate@Queue"));
    endDate_ = MakeDatePicker(page, QStringLiteral("txtEndDate"), QStringLiteral("EndDateMember@Queue"));

    queueNone_ = MakeOption(page, QStringLiteral("optQueueNone"), QStringLiteral("None"),
                            QStringLiteral(":QueueFilter,QueueServers@Queue"));
    queueAll_ = MakeOption(page, QStringLiteral("optQueueAll"), QStringLiteral("All"),
                           QStringLiteral("QueueServers:QueueFilter@Queue"));
    queueFilter_ = MakeOption(page, QStringLiteral("optQueueFilter"), QStringLiteral("Filter"),
                              QStringLiteral("QueueFilter,QueueServers@Queue"));
    servers_ = new QListWidget(&page);
    servers_->setObjectName(QStringLiteral("lstQueueApplServers"));
    SetTag(*servers_, QStringLiteral("QueueServersMember@Queue"));
    servers_->setSelectionMode(QAbstractItemView::MultiSelection);
    const QString filterMember = QStringLiteral("QueueFilterMember@Queue");
    filters_ = new QListWidget(&page);
    filters_->setObjectName(QStringLiteral("lstQueueFilter"));
    SetTag(*filters_, filterMember);
    filters_->setSelectionMode(QAbstractItemView::SingleSelection);
    filters_->viewport()->installEventFilter(this);
    addFilter_ = MakeLink(page, QStringLiteral("btnAddFilter"), QStringLiteral("Add"), filterMember);
    editFilter_ = MakeLink(page, QStringLiteral("btnEditFilter"), QStringLiteral("Edit"), filterMember);
    deleteFilter_ = MakeLink(page, QStringLiteral("btnDeleteFilter"), QStringLiteral("Delete"), filterMember);

    schedulerUsername_ = MakeTextBox(page, QStringLiteral("txtSchedulerUsername"), QStringLiteral("@Admin"));
    schedulerPassword_ = MakePasswordBox(page, QStringLiteral("txtSchedulerPassword"), QStringLiteral("@Admin"));
    schedulerPassword_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    filterDialog_ = new FilterDialog(this);

    GroupOf(*this, {daily_, weekly_});
    GroupOf(*this, {occursOnce_, occursEvery_});
    GroupOf(*this, {noEndDate_, hasEndDate_});
    GroupOf(*this, {queueNone_, queueAll_, queueFilter_});
}

void QueuesPage::LayOut() {
    QWidget& page = *this;
    auto* top = new QHBoxLayout;
    top->addWidget(MakeLabel(page, QStringLiteral("Queues"), kTag));
    top->addWidget(queues_, 1);
    top->addWidget(addQueue_);
    top->addWidget(deleteQueue_);
    top->addWidget(testQueue_);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(MakeLabel(page, QStringLiteral("Default Subject Line"), kTag));
    titleRow->addWidget(title_, 1);

    auto* occurs = new QGroupBox(QStringLiteral("Occurs"), &page);
    auto* occursLayout = new QVBoxLayout(occurs);
    occursLayout->addWidget(daily_);
    occursLayout->addWidget(weekly_);
    occursLayout->addStretch();
    auto* everyLayout = new QGridLayout(everyFrame_);
    auto* everyRow = new QHBoxLayout;
    everyRow->addWidget(MakeLabel(page, QStringLiteral("Every"), kTag));
    every_->setMaximumWidth(80);
    everyRow->addWidget(every_);
    everyRow->addWidget(everySpan_);
    everyRow->addStretch();
    everyLayout->addLayout(everyRow, 0, 0, 1, 5);
    // The day boxes side by side, not spread over the frame.
    for (int index = 0; index < 7; ++index) everyLayout->addWidget(days_[index], 1 + index / 4, index % 4);
    everyLayout->setColumnStretch(4, 1);
    auto* schedule = new QHBoxLayout;
    schedule->addWidget(occurs);
    schedule->addWidget(everyFrame_, 1);

    auto* frequency = new QGroupBox(QStringLiteral("Daily Frequency"), &page);
    auto* frequencyLayout = new QGridLayout(frequency);
    frequencyLayout->addWidget(occursOnce_, 0, 0);
    frequencyLayout->addWidget(occursOnceAt_, 0, 1);
    frequencyLayout->addWidget(occursEvery_, 1, 0);
    frequencyLayout->addWidget(occursEveryCount_, 1, 1);
    frequencyLayout->addWidget(span_, 1, 2);
    frequencyLayout->addWidget(MakeLabel(page, QStringLiteral("Start At"), QStringLiteral("OccursEveryMember@Queue")),
                               2, 0);
    frequencyLayout->addWidget(startTime_, 2, 1);
    frequencyLayout->addWidget(MakeLabel(page, QStringLiteral("End At"), QStringLiteral("OccursEveryMember@Queue")), 3,
                               0);
    frequencyLayout->addWidget(endTime_, 3, 1);

    auto* duration = new QGroupBox(QStringLiteral("Duration"), &page);
    auto* durationLayout = new QGridLayout(duration);
    durationLayout->addWidget(MakeLabel(page, QStringLiteral("Start Date"), kTag), 0, 0);
    durationLayout->addWidget(startDate_, 0, 1);
    durationLayout->addWidget(noEndDate_, 1, 0);
    durationLayout->addWidget(hasEndDate_, 2, 0);
    durationLayout->addWidget(endDate_, 2, 1);
    auto* timing = new QHBoxLayout;
    timing->addWidget(frequency, 1);
    timing->addWidget(duration, 1);

    auto* byDefault = new QGroupBox(QStringLiteral("Queue By Default"), &page);
    auto* byDefaultLayout = new QGridLayout(byDefault);
    auto* choices = new QHBoxLayout;
    choices->addWidget(queueNone_);
    choices->addWidget(queueAll_);
    choices->addWidget(queueFilter_);
    choices->addStretch();
    byDefaultLayout->addLayout(choices, 0, 0, 1, 2);
    byDefaultLayout->addWidget(
        MakeLabel(page, QStringLiteral("Applicable to servers"), QStringLiteral("QueueServersMember@Queue")), 1, 0);
    byDefaultLayout->addWidget(MakeLabel(page, QStringLiteral("Filter"), QStringLiteral("QueueFilterMember@Queue")), 1,
                               1);
    byDefaultLayout->addWidget(servers_, 2, 0);
    byDefaultLayout->addWidget(filters_, 2, 1);
    auto* filterLinks = new QHBoxLayout;
    filterLinks->addStretch();
    filterLinks->addWidget(addFilter_);
    filterLinks->addWidget(editFilter_);
    filterLinks->addWidget(deleteFilter_);
    byDefaultLayout->addLayout(filterLinks, 3, 1);

    auto* scheduler = new QGroupBox(QStringLiteral("Scheduler Settings"), &page);
    auto* schedulerLayout = new QHBoxLayout(scheduler);
    schedulerLayout->addWidget(MakeLabel(page, QStringLiteral("Username"), QStringLiteral("@Admin")));
    schedulerLayout->addWidget(schedulerUsername_, 1);
    schedulerLayout->addWidget(MakeLabel(page, QStringLiteral("Password"), QStringLiteral("@Admin")));
    schedulerLayout->addWidget(schedulerPassword_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(titleRow);
    layout->addLayout(schedule);
    layout->addLayout(timing);
    layout->addWidget(byDefault, 1);
    layout->addWidget(scheduler);
}

// Ties each control to the setting it writes. Every queue setting here goes through Persist, which
// drops the write while a queue is being loaded. The scheduler boxes do not, so whoever sets them
// from code has to block their signals, as ShowAdmin does.
void QueuesPage::ConnectEdits() {
    connect(addQueue_, &QPushButton::clicked, this, &QueuesPage::AddQueue);
    connect(deleteQueue_, &QPushButton::clicked, this, &QueuesPage::DeleteQueue);
    connect(testQueue_, &QPushButton::clicked, this, &QueuesPage::TestQueue);
    connect(addFilter_, &QPushButton::clicked, this, &QueuesPage::AddFilter);
    connect(editFilter_, &QPushButton::clicked, this, &QueuesPage::EditFilter);
    connect(deleteFilter_, &QPushButton::clicked, this, &QueuesPage::DeleteFilter);
    connect(filterDialog_, &QDialog::finished, this, &QueuesPage::FilterDialogClosed);
    connect(filters_, &QListWidget::itemSelectionChanged, this, &QueuesPage::RefreshFilterLinks);
    // A changed selection touches several sections, not just the shown queue, so it goes to
    // ApplyServers instead of Persist. During a load the selection is in flux and
    // RefreshQueuedServers applies it once at the end.
    connect(servers_, &QListWidget::itemSelectionChanged, this, [this] {
        if (!loading_) ApplyServers();
    });

    connect(title_, &QLineEdit::textChanged, this, [this](const QString& text) { Persist("title", text); });
    connect(every_, &QLineEdit::textChanged, this, [this](const QString& text) { Persist("every", text); });
    connect(occursEveryCount_, &QLineEdit::textChanged, this,
            [this](const QString& text) { Persist("occursevery", text); });
    connect(span_, &QComboBox::currentTextChanged, this, [this](const QString& text) { Persist("span", text); });
    for (QCheckBox* day : days_) connect(day, &QCheckBox::toggled, this, [this] { WriteDays(); });

    // The handler keeps the pointer `name`, not a copy of the text. That holds because the callers
    // pass string literals, which live as long as the program.
    auto time = [this](QTimeEdit* picker, const char* name) {
        connect(picker, &QTimeEdit::timeChanged, this,
                [this, name](const QTime& value) { Persist(name, QueueTimeText(value)); });
    };
    time(occursOnceAt_, "occursonce");
    time(startTime_, "starttime");
    time(endTime_, "endtime");
    connect(startDate_, &QDateEdit::dateChanged, this,
            [this](const QDate& value) { Persist("startdate", QueueDateText(value)); });
    connect(endDate_, &QDateEdit::dateChanged, this,
            [this](const QDate& value) { Persist("enddate", QueueDateText(value)); });

    connect(schedulerUsername_, &QLineEdit::textChanged, this,
            [this](const QString& text) { window_.PersistAdminSetting("SchedulerUsername", text.toStdString()); });
    connect(schedulerPassword_, &QLineEdit::textChanged, this,
            [this](const QString& text) { window_.PersistAdminSetting("SchedulerPassword", text.toStdString()); });
}

void QueuesPage::ConnectOptions() {
    auto onChosen = [this](QRadioButton* option, std::function<void()> handler) {
        connect(option, &QRadioButton::toggled, this, [handler = std::move(handler)](bool on) {
            if (on) handler();
        });
    };
    onChosen(daily_, [this] { ChooseFrequency(*daily_, false); });
    onChosen(weekly_, [this] { ChooseFrequency(*weekly_, true); });
    onChosen(occursOnce_, [this] {
        ToggleControls(window_.HostWidget(), TagOf(*occursOnce_));
        Persist("occurstype", QStringLiteral("once"));
    });
    onChosen(occursEvery_, [this] {
        ToggleControls(window_.HostWidget(), TagOf(*occursEvery_));
        Persist("occurstype", QStringLiteral("every"));
    });
    onChosen(noEndDate_, [this] {
        ToggleControls(window_.HostWidget(), TagOf(*noEndDate_));
        Persist("hasenddate", QStringLiteral("0"));
    });
    onChosen(hasEndDate_, [this] {
        ToggleControls(window_.HostWidget(), TagOf(*hasEndDate_));
        Persist("hasenddate", QStringLiteral("1"));
        Persist("enddate", QueueDateText(endDate_->date()));
    });
    onChosen(queueNone_, [this] { ChooseQueueByDefault(*queueNone_, "none"); });
    onChosen(queueAll_, [this] { ChooseQueueByDefault(*queueAll_, "all"); });
    onChosen(queueFilter_, [this] { ChooseQueueByDefault(*queueFilter_, "filter"); });
}

// While a queue is loaded its values are shown, not written: the defaults
// of missing ones were written first, and the day boxes would otherwise
// write `days` one box at a time.
void QueuesPage::Persist(const char* name, const QString& value) {
    if (!loading_) PersistShown(name, value.toStdString());
}

void QueuesPage::ChooseFrequency(QRadioButton& option, bool weekly) {
    ToggleControls(window_.HostWidget(), TagOf(option));
    everyFrame_->setTitle(weekly ? QStringLiteral("Weekly") : QStringLiteral("Daily"));
    everySpan_->setText(weekly ? QStringLiteral("Week") : QStringLiteral("Day"));
    Persist("frequency", weekly ? QStringLiteral("weekly") : QStringLiteral("daily"));
}

void QueuesPage::ChooseQueueByDefault(QRadioButton& option, const char* value) {
    ToggleControls(window_.HostWidget(), TagOf(option));
    // While loading, the server list that follows sets the selection.
    if (&option == queueNone_ && !loading_) servers_->clearSelection();
    if (&option == queueFilter_) RefreshFilterLinks();
    Persist("queuebydefault", QString::fromLatin1(value));
}

// Walks the boxes in the order of kDays, so the text does not depend on the order of ticking:
// Friday ticked before Monday still gives "monday,friday". With no box ticked the setting becomes
// empty.
void QueuesPage::WriteDays() {
    QStringList ticked;
    for (std::size_t index = 0; index < kDays.size(); ++index)
        if (days_[index]->isChecked()) ticked << QString::fromLatin1(kDays[index].name);
    Persist("days", ticked.join(QLatin1Char(',')));
}

// Completes the section before anything is shown, so that what the controls display is also what
// the section holds. It calls SetValue on the section itself because Persist writes nothing during
// a load.
void QueuesPage::WriteMissingDefaults(Section& section) {
    // Taken once, so startdate and enddate agree even if midnight passes in between.
    const QString today = QueueDateText(QDate::currentDate());
    const std::pair<const char*, QString> defaults[] = {
        {"frequency", QStringLiteral("daily")},
        {"every", QStringLiteral("1")},
        {"days", QString()},
        {"occurstype", QStringLiteral("once")},
        {"occursonce", QueueTimeText(CurrentMinute())},
        {"occursevery", QStringLiteral("1")},
        {"span", QStringLiteral("hour")},
        {"starttime", QStringLiteral("12:00 AM")},
        {"startdate", today},
        {"endtime", QStringLiteral("11:59:59 PM")},
        {"enddate", today},
        {"hasenddate", QStringLiteral("0")},
        {"title", QString()},
        {"queuebydefault", QStringLiteral("none")},
        {"queuebydefaultfilter", QString()},
        {"queuebydefaultservers", QString()},
    };
    for (const auto& [name, value] : defaults) {
        const Setting* setting = section.GetSetting(name);
        // A missing setting is added even when its default is empty. A blank one is replaced only
        // if the default has a value: a blank "every" becomes "1", while a blank "title" or "days"
        // is left as it is.
        if (setting == nullptr || (IsBlankText(setting->Value) && !value.isEmpty()))
            section.SetValue(name, value.toStdString());
    }
}

void QueuesPage::LoadControls(Section& section) {
    WriteMissingDefaults(section);
    LoadSchedule(section);
    auto value = [&section](const char* name) { return Text(section.GetValue(name)); };
    title_->setText(value("title"));
    const QString byDefault = value("queuebydefault").toLower();
    if (byDefault == QLatin1String("all"))
        Choose(*queueAll_);
    else if (byDefault == QLatin1String("filter"))
        Choose(*queueFilter_);
    else
        Choose(*queueNone_);
    RefreshQueuedServers();
    filters_->clear();
    const QString filter = value("queuebydefaultfilter");
    if (!filter.isEmpty()) filters_->addItems(filter.split(kQueueFilterSeparator));
    RefreshFilterLinks();
}

// Sets the schedule controls. Texts that cannot be read are replaced by a fallback in the picker
// only; the stored text stays until the user changes that control.
void QueuesPage::LoadSchedule(Section& section) {
    auto value = [&section](const char* name) { return Text(section.GetValue(name)); };
    // With any other value a message is shown and neither option is chosen, so the two buttons
    // stay as they were before this queue.
    const QString frequency = value("frequency");
    if (frequency == QLatin1String("daily"))
        Choose(*daily_);
    else if (frequency == QLatin1String("weekly"))
        Choose(*weekly_);
    else
        window_.Prompts().Show(MessageIcon::Error, QStringLiteral("Pellora Configuration"),
                               QStringLiteral("Incorrect 'Occurs' value. Possible values are Daily or Weekly."));
    every_->setText(value("every"));
    const QString days = value("days").toLower();
    // A search within the whole text is enough, as no day's name is part of another's, and it
    // works whatever stands between the names. Boxes of days not named are unticked, which clears
    // the previous queue's.
    for (std::size_t index = 0; index < kDays.size(); ++index)
        days_[index]->setChecked(days.contains(QString::fromLatin1(kDays[index].name)));
    // Only "once" selects the first option; any other text is taken as "every".
    if (value("occurstype") == QLatin1String("once"))
        Choose(*occursOnce_);
    else
        Choose(*occursEvery_);
    occursOnceAt_->setTime(ReadQueueTime(value("occursonce")).value_or(CurrentMinute()));
    occursEveryCount_->setText(value("occursevery"));
    // An entry equal to the text; else the one the server reads it as: any
    // text holding "hour" means hours, anything else minutes.
    const QString span = value("span");
    // The default "hour" shows the path: it equals neither "Hour(s)" nor "Minute(s)", so entry
    // stays -1, and as it holds "hour" index 0 is taken. The stored "hour" is not rewritten by
    // this, as loading writes nothing through Persist.
    qsizetype entry = -1;
    for (qsizetype index = 0; index < kSpans.size(); ++index)
        if (kSpans[index].compare(span, Qt::CaseInsensitive) == 0) entry = index;
    if (entry < 0) entry = span.contains(QLatin1String("hour"), Qt::CaseInsensitive) ? 0 : 1;
    span_->setCurrentIndex(static_cast<int>(entry));
    startTime_->setTime(ReadQueueTime(value("starttime")).value_or(QTime(0, 0)));
    startDate_->setDate(ReadQueueDate(value("startdate")).value_or(QDate::currentDate()));
    // The fallbacks for start and end span the whole day, from 0:00:00 to 23:59:59, like the
    // defaults for missing settings.
    endTime_->setTime(ReadQueueTime(value("endtime")).value_or(QTime(23, 59, 59)));
    endDate_->setDate(ReadQueueDate(value("enddate")).value_or(QDate::currentDate()));
    if (value("hasenddate") == QLatin1String("1"))
        Choose(*hasEndDate_);
    else
        Choose(*noEndDate_);
}

// Tells whether the page may move away from the shown queue; with none shown there is nothing to
// hold it back. ValidateQueueSettings has to run before ValidationError is read, as the message
// shows its findings.
bool QueuesPage::ValidateShown() {
    Section* section = Shown();
    if (section == nullptr || section->ValidateQueueSettings()) return true;
    ShowNeedsCorrection(window_.Prompts(), QStringLiteral("queue ") + ShownName(),
                        QString::fromStdString(section->ValidationError));
    return false;
}

// Rebuilds the server list from the model and selects the servers the queue names. The queue's own
// list decides the selection; ApplyServers then adjusts each server's Queues to it. A name whose
// section is gone or deleted gets no row and so drops out of the queue's list.
void QueuesPage::RefreshQueuedServers() {
    Ini* model = window_.Model();
    {
        // Without this, each row selected below could call ApplyServers on a half-filled list. The
        // block ends before the one call that covers the complete list.
        const QSignalBlocker quiet(servers_);
        servers_->clear();
        // Leaves the list empty and skips ApplyServers, as there are no sections to adjust.
        if (model == nullptr) return;
        const Section* queue = Shown();
        const QStringList wanted =
            QueueEntries(queue == nullptr ? std::string() : queue->GetValue("queuebydefaultservers"));
        const std::string prefix = kSqlPrefix;
        for (const auto& section : *model) {
            if (section->Type() != SectionType::Sql || section->IsDeleted()) continue;
            // Cuts the prefix off the section's name: "SQL:main" is listed as "main". ApplyServers
            // puts it back to find the section.
            const QString name = Text(section->SectionName().substr(prefix.size()));
            auto* item = new QListWidgetItem(name, servers_);
            item->setSelected(Names(wanted, name));
        }
    }
    ApplyServers();
}

// Each listed server's Queues names the queue exactly when the server is
// selected; the queue names the selected servers.
void QueuesPage::ApplyServers() {
    const Section* queue = Shown();
    Ini* model = window_.Model();
    if (queue == nullptr || model == nullptr) return;
    const QString name = ShownName();
    QStringList chosen;
    for (int row = 0; row < servers_->count(); ++row) {
        const QListWidgetItem* item = servers_->item(row);
        Section* server = model->GetSection(kSqlPrefix + item->text().toStdString());
        if (server == nullptr) continue;
        const std::string before = server->GetValue("Queues");
        QStringList entries = QueueEntries(before);
        if (item->isSelected()) {
            if (!Names(entries, name)) entries << name;
            chosen << item->text();
        } else {
            for (QString& entry : entries)
                if (entry.compare(name, Qt::CaseInsensitive) == 0) entry.clear();
        }
        // One pass: an emptied entry leaves at most one comma behind, which
        // the server reads as no queue.
        QString joined = entries.join(QLatin1Char(','));
        const std::string after = joined.replace(QStringLiteral(",,"), QStringLiteral(",")).toStdString();
        if (after != before) server->SetValue("Queues", after);
    }
    PersistShown("queuebydefaultservers", chosen.join(QLatin1Char(',')).toStdString());
}

// The handlers of these boxes write to the admin section without looking at loading_, so their
// signals are blocked while the stored values are put in. Otherwise showing the values would count
// as editing them.
void QueuesPage::ShowAdmin(Section& admin) {
    const QSignalBlocker quietUser(schedulerUsername_);
    const QSignalBlocker quietPassword(schedulerPassword_);
    schedulerUsername_->setText(Text(admin.GetValue("SchedulerUsername")));
    schedulerPassword_->setText(Text(admin.GetValue("SchedulerPassword")));
}

// Adds a queue under a name the user enters. The shown queue must be valid first, because the new
// one takes its place on the page. The name is checked before anything is added, so a refused name
// leaves the model untouched.
void QueuesPage::AddQueue() {
    if (window_.Model() == nullptr || !ValidateShown()) return;
    Prompter& prompter = window_.Prompts();
    const QString name =
        prompter.AskText(QStringLiteral("New Queue"), QStringLiteral("Please enter the name of the new queue"));
    if (name.isEmpty()) return;
    for (const QChar c : name) {
        if (kRefusedInNames.contains(c)) {
            prompter.Show(MessageIcon::Warning, QStringLiteral("Duplicate Name"),
                          QStringLiteral("The following characters are not allowed ") + kRefusedInNames);
            return;
        }
    }
    // Compares with every section that is not deleted, not only queues, and without regard to
    // case. The name of a deleted queue can therefore be used again.
    for (const auto& section : *window_.Model()) {
        if (!section->IsDeleted() && Text(section->SectionName()).compare(name, Qt::CaseInsensitive) == 0) {
            prompter.Show(MessageIcon::Warning, QStringLiteral("Duplicate Name"),
                          QStringLiteral("A queue with this name already exists"));
            return;
        }
    }
    // Tells the handler below how far things got: still null if AddAtTop threw, so there is
    // nothing to take back; set if Load threw, so the new section, by then the shown one, is
    // deleted.
    Section* added = nullptr;
    try {
        added = &AddAtTop(name);
        added->Load();
    } catch (const PelloraError& e) {
        // A name no file can carry ("..", a slash), or a template that
        // does not load: nothing stays added.
        if (added != nullptr) DeleteShown();
        prompter.Show(MessageIcon::Warning, QStringLiteral("New Queue"), Text(e.Description()));
        return;
    }
    // Shown again, now with the template's values.
    SelectPosition(0);
    // The queue's name becomes its default subject line. Setting the text emits textChanged, and
    // with the load over Persist stores it, so this has to follow SelectPosition.
    title_->setText(name);
    every_->setFocus();
}

// Removes the shown queue after a confirmation. Its name is first taken out of the servers'
// Queues, then the section itself is deleted; the other way round ApplyServers would find a
// different queue or none.
void QueuesPage::DeleteQueue() {
    if (Shown() == nullptr) return;
    if (AskDeleteSection(window_.Prompts(), QStringLiteral("Do you want to delete queue ") + ShownName() +
                                                QStringLiteral("?")) != Answer::Yes)
        return;
    {
        // Blocked because ApplyServers is called explicitly below. Relying on the signal would
        // miss the case where no server was selected, as clearing an empty selection changes
        // nothing.
        const QSignalBlocker quiet(servers_);
        servers_->clearSelection();
    }
    ApplyServers();
    DeleteShown();
    // With no queue left nothing may show the deleted one's filter.
    if (Shown() == nullptr) filters_->clear();
}

}  // namespace pellora::config
