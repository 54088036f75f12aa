/*
 * Maps a topic name to a heading, cuts the section under that heading out of the built-in Markdown
 * guide and shows it in a modeless window. When the topic is unknown or its heading is not found,
 * the whole guide is shown instead. The guide is read again for each topic shown.
 */
#include "config/window/HelpViewer.h"

#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace pellora::config {

namespace {

// Each heading must equal a full line of the guide, character for character; a mismatch makes its
// topic fall back to the whole guide.
constexpr std::array<std::pair<const char*, const char*>, 6> kTopicHeadings = {{
    {"GettingStarted", "## Getting started"},
    {"UpgradeInfo", "## Upgrading"},
    {"MailServersTab", "## Mail servers tab"},
    {"SqlServersTab", "## SQL servers tab"},
    {"QueuesTab", "## Queues tab"},
    {"NewSqlServerInstanceDialog", "## New SQL Server instance dialog"},
}};

QString Guide() {
    QFile file(QStringLiteral(":/docs/configuration.md"));
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("The configuration guide is missing from this build.");
    return QString::fromUtf8(file.readAll());
}

QString HeadingOf(const QString& topic) {
    for (const auto& [name, heading] : kTopicHeadings)
        if (topic == QLatin1String(name)) return QString::fromLatin1(heading);
    return {};
}

// From the heading line to the next heading of the same level.
QString SectionOf(const QString& guide, const QString& heading) {
    // Newlines on both sides make only a whole line count. A match at 40 is the newline before the
    // heading, so the section starts at 41.
    qsizetype start = guide.startsWith(heading + QLatin1Char('\n')) ? 0 : guide.indexOf(QLatin1Char('\n') + heading + QLatin1Char('\n'));
    if (start < 0) return {};
    if (start > 0) ++start;
    const qsizetype end = guide.indexOf(QStringLiteral("\n## "), start + heading.size());
    // The newline before the next heading is kept: start 41 and end 100 give 60 characters. The
    // last section has no next heading, and -1 takes the rest.
    return guide.mid(start, end < 0 ? -1 : end + 1 - start);
}

}  // namespace

QString HelpTopicMarkdown(const QString& topic) {
    const QString guide = Guide();
    const QString heading = HeadingOf(topic);
    const QString section = heading.isEmpty() ? QString() : SectionOf(guide, heading);
    return section.isEmpty() ? guide : section;
}

HelpViewer::HelpViewer(QWidget* parent) : QDialog(parent), text_(new QTextBrowser(this)) {
    setObjectName(QStringLiteral("helpViewer"));
    setWindowTitle(QStringLiteral("Pellora Configuration Help"));
    text_->setObjectName(QStringLiteral("helpText"));
    text_->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    resize(720, 560);
}

void HelpViewer::ShowTopic(const QString& topic) {
    topic_ = topic;
    text_->setMarkdown(HelpTopicMarkdown(topic));
    show();
    raise();
}

}  // namespace pellora::config
