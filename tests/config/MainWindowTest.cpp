/*
 * Builds a main window per test and checks its outer frame: the title, the tab row, the Help, Save
 * and Exit buttons, switching tabs by caption and closing. Controls are looked up by object name,
 * as a user interface test would, and the pages are compared by address with the window's own
 * accessors. No settings are loaded here, so sections are switched on and off directly with
 * ToggleSection and StartBrandNew.
 */
#include "config/window/MainWindow.h"
#include "config/window/MailServersPage.h"
#include "config/window/QueuesPage.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"

#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace pellora::config {
namespace {

class MainWindowTest : public testing::Test {
protected:
    // A reference cannot be null, so a missing button throws; GoogleTest turns the exception into
    // a failure that carries the name.
    QPushButton& Button(const char* name) {
        auto* button = window_.findChild<QPushButton*>(name);
        if (!button) throw std::runtime_error(name);
        return *button;
    }
    QTabWidget& Tabs() { return *window_.findChild<QTabWidget*>("tabMain"); }

    // Declared before the window that takes it: members are destroyed in reverse order, so the
    // prompter outlives the window.
    RecordingPrompter prompter_;
    MainWindow window_{{}, prompter_};
};

TEST_F(MainWindowTest, FrameAtStart) {
    EXPECT_EQ(window_.windowTitle(), "Pellora Configuration");
    EXPECT_FALSE(window_.windowFlags() & Qt::WindowMaximizeButtonHint);

    // The caption is what MakeTabVisible matches, while the key sits unseen in the tab bar's data.
    struct TabCase {
        QString caption, key, toolTip;
        QWidget* page;
    };
    const TabCase tabs[] = {
        {"Mail Servers", "Mail", "Configure Mail Servers", &window_.MailPage()},
        {"Sql Servers", "Sql", "Configure Sql Servers", &window_.SqlPage()},
        {"Queues", "Queue", "Configure Queues", &window_.QueuePage()},
    };
    // Must stop the test on a mismatch, since the loop below takes three tabs for granted.
    ASSERT_EQ(Tabs().count(), 3);
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Tabs().tabText(index), tabs[index].caption);
        EXPECT_EQ(Tabs().tabBar()->tabData(index).toString(), tabs[index].key);
        EXPECT_EQ(Tabs().tabToolTip(index), tabs[index].toolTip);
        EXPECT_EQ(Tabs().widget(index), tabs[index].page);
        EXPECT_EQ(TagOf(*tabs[index].page), "AlwaysOn@Main");
    }
    EXPECT_EQ(Tabs().currentWidget(), &window_.MailPage());
    EXPECT_EQ(TagOf(Tabs()), "AlwaysOn@Main");

    EXPECT_EQ(Button("btnHelp").text(), "&Help");
    EXPECT_EQ(Button("btnSave").text(), "&Save");
    EXPECT_EQ(Button("btnExit").text(), "&Exit");
    EXPECT_TRUE(Button("btnHelp").isEnabled());
    EXPECT_FALSE(Button("btnSave").isEnabled());
    EXPECT_TRUE(Button("btnExit").isEnabled());
    EXPECT_TRUE(prompter_.shown.empty());
}

TEST_F(MainWindowTest, SaveFollowsTheMainSectionWhileTheRestStaysOn) {
    ToggleSection(window_, "Main", true);
    EXPECT_TRUE(Button("btnSave").isEnabled());
    ToggleSection(window_, "Main", false);
    // A section started anew after being switched off must leave Save disabled, while the AlwaysOn
    // controls stay usable.
    StartBrandNew(window_, "Main");
    EXPECT_FALSE(Button("btnSave").isEnabled());
    EXPECT_TRUE(Button("btnHelp").isEnabled());
    EXPECT_TRUE(Button("btnExit").isEnabled());
    EXPECT_TRUE(Tabs().isEnabled());
    EXPECT_TRUE(window_.SqlPage().isEnabled());
}

TEST_F(MainWindowTest, MakeTabVisibleShowsThePageOfACaption) {
    window_.show();
    // A page reports itself visible only while its window is shown, so the checks below need this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    window_.MakeTabVisible("Sql Servers");
    EXPECT_EQ(Tabs().currentWidget(), &window_.SqlPage());
    EXPECT_TRUE(window_.SqlPage().isVisible());
    EXPECT_FALSE(window_.MailPage().isVisible());
    // The Sql page is already current, so "Mail" is the entry that proves a tab key is not taken
    // for a caption; "sql servers" proves that case counts.
    for (const char* ignored : {"Sql", "sql servers", "", "Mail"}) {
        window_.MakeTabVisible(ignored);
        EXPECT_EQ(Tabs().currentWidget(), &window_.SqlPage()) << ignored;
    }
    window_.MakeTabVisible("Queues");
    EXPECT_EQ(Tabs().currentWidget(), &window_.QueuePage());
    window_.MakeTabVisible("Mail Servers");
    EXPECT_EQ(Tabs().currentWidget(), &window_.MailPage());
    EXPECT_FALSE(window_.QueuePage().isVisible());
}

TEST_F(MainWindowTest, ExitClosesTheWindow) {
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    QTest::mouseClick(&Button("btnExit"), Qt::LeftButton);
    EXPECT_FALSE(window_.isVisible());
}

TEST(MainWindowInstallModeTest, ExitReadsFinish) {
    RecordingPrompter prompter;
    // With true as the second field the exit button reads Finish, where the fixture's window reads
    // &Exit.
    MainWindow window({{}, true, {}}, prompter);
    auto* exit = window.findChild<QPushButton*>("btnExit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text(), "Finish");
}

}  // namespace
}  // namespace pellora::config
