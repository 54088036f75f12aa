// The configuration program's one window: the mail servers, SQL servers and
// queues pages on a tab strip, with Help, Save and Exit beneath.
#pragma once

#include "config/window/Prompter.h"

#include <QString>
#include <QWidget>

#include <filesystem>

class QPushButton;
class QTabWidget;

namespace pellora::config {

struct MainWindowOptions {
    std::filesystem::path home;
    bool installMode = false;
};

class MainWindow : public QWidget {
    Q_OBJECT

public:
    // `prompter` shows every message box and must outlive the window.
    MainWindow(MainWindowOptions options, Prompter& prompter, QWidget* parent = nullptr);

    // "Mail Servers", "Sql Servers" or "Queues" brings that page to the front;
    // any other caption does nothing.
    void MakeTabVisible(const QString& caption);

    QWidget& MailPage() const { return *mailPage_; }
    QWidget& SqlPage() const { return *sqlPage_; }
    QWidget& QueuePage() const { return *queuePage_; }

private:
    QWidget* AddPage(const QString& objectName, const QString& caption, const QString& key,
                     const QString& toolTip);
    QPushButton* AddButton(const QString& objectName, const QString& caption, const QString& tag);

    MainWindowOptions options_;
    Prompter& prompter_;
    QTabWidget* tabs_;
    QWidget* mailPage_;
    QWidget* sqlPage_;
    QWidget* queuePage_;
};

}  // namespace pellora::config
