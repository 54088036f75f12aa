// The "Queues" page: each queue's schedule, title and queue-by-default rule
// with the SQL Servers it applies to, and the scheduler account.
#pragma once

#include "config/window/SettingsPage.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace pellora::config {

class FilterDialog;

// Times and dates as the definitions hold them and the server's next-run
// code reads them: "8:00 AM", "11:59:59 PM" (seconds only when there are
// any), "3/14/2005".
QString QueueTimeText(const QTime& time);
QString QueueDateText(const QDate& date);
// Read with the server's own parser; nullopt for a text it would refuse.
std::optional<QTime> ReadQueueTime(const QString& text);
std::optional<QDate> ReadQueueDate(const QString& text);

// What the text of a queued test mail tells its reader.
struct QueuedTestFacts {
    QString queue;
    QString sqlInstance;
    QString computer;
    QString database;
    QString version;
    // "Trusted", or the SQL user name.
    QString connection;
    QString mailServer;
    QDateTime sendOn;
};
QString QueuedTestMessage(const QueuedTestFacts& facts);
// Shown after sp_sendPLR queued the test mail.
QString QueuedTestSucceededText();

// One execution of sp_sendPLR, every value passed as a parameter.
struct SendPlrCall {
    std::string recipients;
    std::string message;
    std::string subject;
    std::string queue;
};
// Takes on the window's thread what the call needs and returns the call
// itself, which runs away from the window and owns what it uses: it connects
// to the SQL Server of `sqlServer`, switches to its ConfiguredDB and executes
// sp_sendPLR with `call`; nullopt when the mail was queued, otherwise the
// failure's description.
using SendPlrWork = std::function<std::optional<std::string>()>;
using SendPlrCaller = std::function<SendPlrWork(const Section& sqlServer, const SendPlrCall& call)>;

// Between the entries of a queue's queuebydefaultfilter.
inline const QString kQueueFilterSeparator = QStringLiteral("###");

// Its filter entries are in QueueFilterEntries.cpp, its Test in
// QueuedTestMail.cpp.
class QueuesPage final : public SettingsPage {
    Q_OBJECT

public:
    explicit QueuesPage(PageHost& window);

    // The list of SQL Servers a queue applies to, after SQL Servers were
    // added or deleted; each server's Queues follows the selection.
    void RefreshQueuedServers();
    // The scheduler account boxes show the administration section.
    void ShowAdmin(Section& admin);

    // The links, for the window's tests and for keyboard users.
    void AddQueue();
    void DeleteQueue();
    void TestQueue();
    void AddFilter();
    void EditFilter();
    void DeleteFilter();

    // Set by the window once it can reach a SQL Server; until then "Test"
    // reports that it cannot queue.
    void SetSendPlrCaller(SendPlrCaller caller) { sendPlr_ = std::move(caller); }

protected:
    void LoadControls(Section& section) override;
    bool ValidateShown() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void LayOut();
    void ConnectEdits();
    void ConnectOptions();
    void Persist(const char* name, const QString& value);
    void WriteMissingDefaults(Section& section);
    void LoadSchedule(Section& section);
    void ChooseFrequency(QRadioButton& option, bool weekly);
    void ChooseQueueByDefault(QRadioButton& option, const char* value);
    void WriteDays();
    void ApplyServers();
    void OpenFilter(int row);
    void FilterDialogClosed();
    void WriteFilter();
    void RefreshFilterLinks();
    // The call's failure (nullopt: queued); nullopt outside when the user cancelled the wait.
    std::optional<std::optional<std::string>> CallSendPlr(const Section& sqlServer, const SendPlrCall& call);
    QueuedTestFacts TestFacts(const Section& sqlServer) const;

    QComboBox* queues_;
    QPushButton* addQueue_;
    QPushButton* deleteQueue_;
    QPushButton* testQueue_;
    QLineEdit* title_;
    QRadioButton* daily_;
    QRadioButton* weekly_;
    QGroupBox* everyFrame_;
    QLineEdit* every_;
    QLabel* everySpan_;
    QCheckBox* days_[7];
    QRadioButton* occursOnce_;
    QTimeEdit* occursOnceAt_;
    QRadioButton* occursEvery_;
    QLineEdit* occursEveryCount_;
    QComboBox* span_;
    QTimeEdit* startTime_;
    QTimeEdit* endTime_;
    QDateEdit* startDate_;
    QRadioButton* noEndDate_;
    QRadioButton* hasEndDate_;
    QDateEdit* endDate_;
    QRadioButton* queueNone_;
    QRadioButton* queueAll_;
    QRadioButton* queueFilter_;
    QListWidget* servers_;
    QListWidget* filters_;
    QPushButton* addFilter_;
    QPushButton* editFilter_;
    QPushButton* deleteFilter_;
    QLineEdit* schedulerUsername_;
    QLineEdit* schedulerPassword_;
    FilterDialog* filterDialog_;
    // The entry the dialog edits; -1 while it adds one.
    int filterRow_ = -1;
    SendPlrCaller sendPlr_;
};

}  // namespace pellora::config
