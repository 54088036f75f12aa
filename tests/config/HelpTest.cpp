/*
 * Checks the help texts of the configuration window and the viewer that renders them. The topic
 * test asks HelpTopicMarkdown for raw Markdown and needs no window. The window tests go through a
 * real MainWindow: a settings file is written into a temporary installation folder, the window
 * loads it and is shown, and the viewer reached through Help() is then asked for its topic.
 */
#include "config/window/HelpViewer.h"
#include "config/window/MainWindow.h"
#include "config/window/SqlServersPage.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "server/settings/Installation.h"
#include "support/TempFolder.h"

#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;

TEST(HelpTopicTest, EachTopicIsItsOwnSectionOfTheGuide) {
    const std::pair<QString, QString> topics[] = {
        {"GettingStarted", "## Getting started\n"},
        {"UpgradeInfo", "## Upgrading\n"},
        {"MailServersTab", "## Mail servers tab\n"},
        {"SqlServersTab", "## SQL servers tab\n"},
        {"QueuesTab", "## Queues tab\n"},
        {"NewSqlServerInstanceDialog", "## New SQL Server instance dialog\n"},
    };
    for (const auto& [topic, heading] : topics) {
        SCOPED_TRACE(topic.toStdString());
        const QString text = HelpTopicMarkdown(topic);
        EXPECT_TRUE(text.startsWith(heading)) << text.left(80).toStdString();
        // The topic's own heading is cut off first, so only a second one counts. Deeper headings
        // are allowed, because "\n### " does not contain "\n## ".
        EXPECT_FALSE(text.mid(heading.size()).contains("\n## ")) << "runs into the next section";
        // For "## Upgrading\n", 13 characters long, the section has to be longer than 213.
        EXPECT_GT(text.size(), heading.size() + 200) << "the section is empty";
    }
    // Any other topic: the whole guide, never nothing.
    EXPECT_TRUE(HelpTopicMarkdown("NoSuchTopic").startsWith("# Configuring Pellora"));
}

class HelpWindowTest : public testing::Test {
protected:
    HelpWindowTest() { InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install"); }

    // The stream is a temporary, closed at the end of its statement, so the file is complete
    // before Load reads it. A failed ASSERT only leaves Start; callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Start(MainWindow& window, const std::string& settings) {
        std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc) << "[ADMIN:Pellora]\n" << settings;
        ASSERT_TRUE(window.Load());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // A missing or hidden viewer gives an empty string, which then fails the startsWith check
    // instead of crashing the test.
    static QString HelpShown(const MainWindow& window) {
        if (window.Help() == nullptr || !window.Help()->isVisible()) return {};
        return window.Help()->findChild<QTextBrowser*>("helpText")->toPlainText();
    }

    test::TempFolder home_;
    RecordingPrompter prompter_;
};

TEST_F(HelpWindowTest, HelpShowsTheTopicOfThePageInFront) {
    MainWindow window({home_.Path(), false, {}}, prompter_);
    ASSERT_NO_FATAL_FAILURE(Start(window, ""));
    EXPECT_EQ(window.Help(), nullptr);
    const std::pair<QString, QString> pages[] = {
        {"Mail Servers", "MailServersTab"}, {"Sql Servers", "SqlServersTab"}, {"Queues", "QueuesTab"}};
    for (const auto& [caption, topic] : pages) {
        SCOPED_TRACE(caption.toStdString());
        window.MakeTabVisible(caption);
        QTest::mouseClick(window.findChild<QPushButton*>("btnHelp"), Qt::LeftButton);
        ASSERT_NE(window.Help(), nullptr);
        EXPECT_EQ(window.Help()->Topic(), topic);
        // Rendered, not shown as Markdown source.
        const QString shown = HelpShown(window);
        EXPECT_FALSE(shown.contains("## ")) << shown.left(80).toStdString();
        // The first line without its "## " is what rendering should leave: "## Queues tab" becomes
        // "Queues tab".
        EXPECT_TRUE(shown.startsWith(HelpTopicMarkdown(topic).section('\n', 0, 0).mid(3)))
            << shown.left(80).toStdString();
    }
}

TEST_F(HelpWindowTest, InstallModeOpensTheFirstStepsOrTheUpgradeNotes) {
    struct Case {
        std::string settings;
        QString topic;
        QString page;
    };
    // With no servers set up, the first steps open over the mail page; with a mail and an SQL
    // section present, the upgrade notes open over the SQL page.
    const Case cases[] = {
        {"", "GettingStarted", "Mail Servers"},
        {"[MAIL:Relay]\nSenderEmail=a@example.test\n[SQL:Reports]\nConfiguredDB=sales\n", "UpgradeInfo",
         "Sql Servers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        MainWindow window({home_.Path(), true, {}}, prompter_);
        ASSERT_NO_FATAL_FAILURE(Start(window, c.settings));
        ASSERT_NE(window.Help(), nullptr);
        EXPECT_EQ(window.Help()->Topic(), c.topic);
        auto* tabs = window.findChild<QTabWidget*>("tabMain");
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()), c.page);
    }
}

}  // namespace
}  // namespace pellora::config
