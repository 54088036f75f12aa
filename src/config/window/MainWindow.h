// The configuration program's one window: the mail servers, SQL servers and
// queues pages on a tab strip, with Help, Save and Exit beneath.
#pragma once

#include "config/model/Model.h"
#include "config/window/Prompter.h"

#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>

class QCloseEvent;
class QPushButton;
class QTabWidget;

namespace pellora::config {

struct MainWindowOptions {
    // The installation folder the program was started for.
    std::filesystem::path home;
    bool installMode = false;
    // The installation folder the server uses; its mail class must report
    // `home`, or the program ends. Empty: the same as `home`.
    std::filesystem::path serverHome;
};

class MainWindow : public QWidget {
    Q_OBJECT

public:
    // `prompter` shows every message box and must outlive the window.
    MainWindow(MainWindowOptions options, Prompter& prompter, QWidget* parent = nullptr);

    // "Mail Servers", "Sql Servers" or "Queues" brings that page to the front;
    // any other caption does nothing.
    void MakeTabVisible(const QString& caption);

    // The location check, then StartUp. False when the program must end: it
    // was started for another folder than the server's (the user was told).
    // Errors of loading the settings propagate.
    bool Load();

    // Loads the model afresh from the installation folder and shows the
    // first section of each page; also the way to reload everything.
    void StartUp();

    // Each edit control of a page calls one of these on every change; they
    // write to the section the page shows, if any.
    void PersistMailSetting(const std::string& name, const std::string& value);
    void PersistSqlSetting(const std::string& name, const std::string& value);
    void PersistQueueSetting(const std::string& name, const std::string& value);
    void PersistAdminSetting(const std::string& name, const std::string& value);

    // Validates and saves the model, telling the user either way. True when saved.
    bool SaveSettings();

    // Null before StartUp.
    Ini* Model() const { return model_.get(); }
    // The section each page shows; null when it shows none.
    Section* MailSection() const { return mailSection_; }
    Section* SqlSection() const { return sqlSection_; }
    Section* QueueSection() const { return queueSection_; }
    Section* AdminSection() const { return adminSection_; }

    QWidget& MailPage() const { return *mailPage_; }
    QWidget& SqlPage() const { return *sqlPage_; }
    QWidget& QueuePage() const { return *queuePage_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool IsInServerFolder();
    // The first live section of `type`, enabling its page's section, or none
    // and the page starts brand new.
    Section* ShowFirstSection(SectionType type, const QString& pageSection);
    Section& TakeAdminSection();
    bool MayClose();
    bool ExitDespiteMissingServers();
    bool LeaveChanges();
    QWidget* AddPage(const QString& objectName, const QString& caption, const QString& key,
                     const QString& toolTip);
    QPushButton* AddButton(const QString& objectName, const QString& caption, const QString& tag);

    MainWindowOptions options_;
    Prompter& prompter_;
    QTabWidget* tabs_;
    QWidget* mailPage_;
    QWidget* sqlPage_;
    QWidget* queuePage_;
    std::unique_ptr<Ini> model_;
    Section* mailSection_ = nullptr;
    Section* sqlSection_ = nullptr;
    Section* queueSection_ = nullptr;
    Section* adminSection_ = nullptr;
};

}  // namespace pellora::config
