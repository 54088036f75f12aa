// Help pages: each topic is a section of docs/configuration.md, built into
// the program so the help always matches the program that shows it.
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace pellora::config {

// The Markdown of a topic ("MailServersTab", "SqlServersTab", "QueuesTab",
// "NewSqlServerInstanceDialog", "GettingStarted", "UpgradeInfo"): its
// section of the guide with the heading; the whole guide for any other topic.
QString HelpTopicMarkdown(const QString& topic);

// A window beside the main window, showing one topic at a time.
class HelpViewer final : public QDialog {
    Q_OBJECT

public:
    explicit HelpViewer(QWidget* parent = nullptr);
    void ShowTopic(const QString& topic);
    const QString& Topic() const { return topic_; }

private:
    QTextBrowser* text_;
    QString topic_;
};

}  // namespace pellora::config
