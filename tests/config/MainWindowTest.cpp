/*
 * Checks the frame of the main window without loading any settings: its size behaviour, tabs,
 * buttons and the switching of controls by tag. The fixture builds the window with default
 * options, so no test here depends on an installation folder. Tests that ask about visibility or
 * geometry show the window first and wait until it is exposed, while the others read properties
 * that are set at construction. Tabs are reached by their captions through MakeTabVisible or by
 * index through the tab widget.
 */
#include "config/window/MainWindow.h"
#include "config/window/MailServersPage.h"
#include "config/window/QueuesPage.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace pellora::config {
namespace {

class MainWindowTest : public testing::Test {
protected:
    // Throws the missing name, so the test fails with it instead of using a null pointer.
    QPushButton& Button(const char* name) {
        auto* button = window_.findChild<QPushButton*>(name);
        if (!button) throw std::runtime_error(name);
        return *button;
    }
    QTabWidget& Tabs() { return *window_.findChild<QTabWidget*>("tabMain"); }

    // Declared before the window, which is built with it and must be destroyed before it.
    RecordingPrompter prompter_;
    MainWindow window_{{}, prompter_};
};

// 1366 x 768 less a panel, and the same screen at 200 %: the buttons stay in
// the window and every control of every page can be scrolled into view.
TEST_F(MainWindowTest, EveryControlIsReachableOnASmallScreen) {
    for (const QSize size : {QSize(1366, 728), QSize(683, 364)}) {
        SCOPED_TRACE(size.width());
        window_.resize(size);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        QApplication::processEvents();
        // A window does not shrink below its minimum size, so a layout that needs more room than
        // the screen has would show up here as a larger size.
        ASSERT_EQ(window_.size(), size);
        for (const char* name : {"btnHelp", "btnSave", "btnExit"}) {
            // A button's position is relative to its parent, so its corner is first translated
            // into the window's coordinates and can then be compared with the window's rectangle.
            const QRect button(Button(name).mapTo(&window_, QPoint(0, 0)), Button(name).size());
            EXPECT_TRUE(window_.rect().contains(button)) << name;
        }
        // The pages are never squeezed below what their layouts need, and
        // the scroll bars reach all of them.
        auto& pages = *window_.findChild<QScrollArea*>("scrPages");
        for (int index = 0; index < Tabs().count(); ++index) {
            SCOPED_TRACE(index);
            Tabs().setCurrentIndex(index);
            // Lets the layout and the scroll bars catch up with the new page before they are
            // measured.
            QApplication::processEvents();
            const QSize need = Tabs().minimumSizeHint();
            EXPECT_GE(Tabs().width(), need.width());
            EXPECT_GE(Tabs().height(), need.height());
            // The range must be what sticks out of the viewport: a tab widget 900 high in a
            // viewport of 300 needs a maximum of 600, and one that fits needs 0.
            EXPECT_EQ(pages.verticalScrollBar()->maximum(), std::max(0, Tabs().height() - pages.viewport()->height()));
            EXPECT_EQ(pages.horizontalScrollBar()->maximum(), std::max(0, Tabs().width() - pages.viewport()->width()));
        }
        // At a width of 683 the page must really need scrolling, so the maximum has to exceed 0.
        // At 1366 the bound is -1, which a maximum of 0 passes too.
        EXPECT_GT(pages.verticalScrollBar()->maximum(), size.width() < 1000 ? 0 : -1);
    }
}

TEST_F(MainWindowTest, FrameAtStart) {
    EXPECT_EQ(window_.windowTitle(), "Pellora Configuration");
    EXPECT_TRUE(window_.windowFlags() & Qt::WindowMaximizeButtonHint);

    struct TabCase {
        QString caption, key, toolTip;
        QWidget* page;
    };
    const TabCase tabs[] = {
        {"Mail Servers", "Mail", "Configure Mail Servers", &window_.MailPage()},
        {"Sql Servers", "Sql", "Configure Sql Servers", &window_.SqlPage()},
        {"Queues", "Queue", "Configure Queues", &window_.QueuePage()},
    };
    // Stops the test before the loop if the number of tabs differs, since the loop indexes both
    // the tabs and the table.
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
    // The section is switched off before the brand-new state is set, so Save has to go from
    // enabled to disabled.
    ToggleSection(window_, "Main", false);
    StartBrandNew(window_, "Main");
    EXPECT_FALSE(Button("btnSave").isEnabled());
    EXPECT_TRUE(Button("btnHelp").isEnabled());
    EXPECT_TRUE(Button("btnExit").isEnabled());
    // Disabling the tab widget in Qt would disable every page inside it, so it has to stay on
    // whatever the state of the Main section.
    EXPECT_TRUE(Tabs().isEnabled());
    EXPECT_TRUE(window_.SqlPage().isEnabled());
}

TEST_F(MainWindowTest, MakeTabVisibleShowsThePageOfACaption) {
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    window_.MakeTabVisible("Sql Servers");
    EXPECT_EQ(Tabs().currentWidget(), &window_.SqlPage());
    EXPECT_TRUE(window_.SqlPage().isVisible());
    EXPECT_FALSE(window_.MailPage().isVisible());
    // Only the exact caption counts. "Mail" is the key of the first tab and the beginning of its
    // caption, and it would leave the SQL page if either were accepted.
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

// No settings have been loaded, so there is no pending change and one click is enough to close.
TEST_F(MainWindowTest, ExitClosesTheWindow) {
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    QTest::mouseClick(&Button("btnExit"), Qt::LeftButton);
    EXPECT_FALSE(window_.isVisible());
}

TEST(MainWindowInstallModeTest, ExitReadsFinish) {
    RecordingPrompter prompter;
    // Builds its own window because the second option, true here, is read at construction and the
    // fixture leaves it at its default.
    MainWindow window({{}, true, {}}, prompter);
    auto* exit = window.findChild<QPushButton*>("btnExit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text(), "Finish");
}

}  // namespace
}  // namespace pellora::config
