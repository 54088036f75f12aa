// The configuration program's one window: the mail servers, SQL servers and
// queues pages on a tab strip, with Help, Save and Exit beneath.
#pragma once

#include "config/model/Model.h"
#include "config/window/PageHost.h"
#include "config/window/Prompter.h"

#include <QSize>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QCloseEvent;
class QLayout;
class QScrollArea;
class QPushButton;
class QTabWidget;

namespace pellora::config {

class HelpViewer;
class MailServersPage;
class QueuesPage;
class SqlServersPage;

struct MainWindowOptions {
    // The installation folder the program was started for.
    std::filesystem::path home;
    bool installMode = false;
    // The installation folder the server uses; when it is not `home` the
    // user is asked whether to go on. Empty: the same as `home`.
    std::filesystem::path serverHome;
};

// The options of a start for `home` (--home, when given): the server uses
// the folder $PELLORA_HOME names, else the one started for.
MainWindowOptions StartOptions(const std::optional<std::string>& home, bool installMode);

class MainWindow : public QWidget, public PageHost {
    Q_OBJECT

public:
    // `prompter` shows every message box and must outlive the window.
    MainWindow(MainWindowOptions options, Prompter& prompter, QWidget* parent = nullptr);

    // "Mail Servers", "Sql Servers" or "Queues" brings that page to the front;
    // any other caption does nothing.
    void MakeTabVisible(const QString& caption);

    // The location check, then StartUp. False when the program must end: it
    // was started for another folder than the server's and the user said No.
    // Errors of loading the settings propagate.
    bool Load();

    // The help topic of the page in front, or of a dialog; the topics are
    // the sections of the configuration guide.
    void ShowHelp(const QString& topic);
    // Null until help was first asked for.
    HelpViewer* Help() const { return help_; }

    // Loads the model afresh from the installation folder and shows the
    // first section of each page; also the way to reload everything. What
    // could not be read is told and left out; a settings file that cannot
    // be read at all throws, naming it and why.
    void StartUp();

    // Each edit control of a page calls one of these on every change; they
    // write to the section the page shows, if any.
    void PersistMailSetting(const std::string& name, const std::string& value);
    void PersistSqlSetting(const std::string& name, const std::string& value);
    void PersistQueueSetting(const std::string& name, const std::string& value);
    void PersistAdminSetting(const std::string& name, const std::string& value) override;

    // Validates and saves the model, telling the user either way. True when saved.
    bool SaveSettings();
    // A test works on what is saved: unsaved changes are saved first, when
    // the user agrees and they are valid. False when the test must not run.
    bool SaveBeforeTest() override;

    // After mail servers were added or deleted: the SQL page's lists of them.
    void RefreshMailServerLists() override;
    // After SQL Servers were added or deleted: the queue page's list of them.
    void RefreshQueuedServers() override;

    Prompter& Prompts() const override { return prompter_; }
    QWidget& HostWidget() override { return *this; }

    // Null before StartUp.
    Ini* Model() const override { return model_.get(); }
    // The section each page shows; null when it shows none.
    Section* MailSection() const override;
    Section* SqlSection() const override;
    Section* QueueSection() const;
    Section* AdminSection() const { return adminSection_; }

    MailServersPage& MailPage() const { return *mailPage_; }
    SqlServersPage& SqlPage() const { return *sqlPage_; }
    QueuesPage& QueuePage() const { return *queuePage_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool IsInServerFolder();
    Section& TakeAdminSection();
    // The sections and queues the model left out, told once as the window opens them.
    void ShowLoadFailures();
    // The pages' setup dialog and test mails reach the databases through these.
    void ConnectDatabaseCalls();
    QString HelpTopicOfPageInFront() const;
    // After an installation: the upgrade notes when a database is set up
    // already, else the first steps.
    void ShowInstallHelp();
    // Nothing is written when the model is invalid; the user is told either failure.
    bool ValidateAndSave();
    // Files changed by someone else since loading are saved over only when
    // the user says so; or loaded afresh.
    bool MaySaveOverOtherChanges();
    bool MayClose();
    bool ExitDespiteMissingServers();
    bool LeaveChanges();
    void AddPage(QWidget& page, const QString& caption, const QString& key, const QString& toolTip);
    QSize InitialSize(const QScrollArea& pages, const QLayout& layout) const;
    QPushButton* AddButton(const QString& objectName, const QString& caption, const QString& tag);

    MainWindowOptions options_;
    Prompter& prompter_;
    QTabWidget* tabs_;
    MailServersPage* mailPage_;
    SqlServersPage* sqlPage_;
    QueuesPage* queuePage_;
    std::unique_ptr<Ini> model_;
    Section* adminSection_ = nullptr;
    HelpViewer* help_ = nullptr;
};

}  // namespace pellora::config
