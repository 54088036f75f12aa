/*
 * Checks how option buttons and whole-section commands switch tagged controls on and off, on a
 * small page the fixture builds. A tag holds groups, an at sign and a section; on an option button
 * the groups before the colon are turned on and those after it turned off. A click hands the
 * button's tag to ToggleControls, which acts on the members of these groups in that section, while
 * ToggleSection and StartBrandNew are called directly and act on a whole section. The tests then
 * read back enabled state, colours and content, both of the controls meant and of those that must
 * stay as they were.
 */
#include "config/window/TagControls.h"
#include "QtPrinters.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace pellora::config {
namespace {

// A page in small: option buttons wired to ToggleControls as the pages wire
// them, and the edit controls they govern.
class TagControlsTest : public testing::Test {
protected:
    void SetUp() override {
        window_.setLayout(new QVBoxLayout);
        // The first tag turns the group Native on. The second has nothing before its colon, so it
        // turns the same group off and nothing on.
        native_ = AddOption("Native@Sql");
        trusted_ = AddOption(":Native@Sql");
        basic_ = AddOption("Basic:NTLM@Mail");
        ntlm_ = AddOption("Basic,NTLM@Mail");
        anonymous_ = AddOption(":Basic,NTLM@Mail");
        heading_ = Add<QLabel>("Section@Sql");
        user_ = Add<QLineEdit>("NativeMember@Sql");
        database_ = Add<QComboBox>("NativeMember@Sql");
        database_->addItems({"master", "reports"});
        tables_ = Add<QListWidget>("NativeMember@Sql");
        tables_->addItem("Orders");
        // AlwaysOn marks a control that belongs to the section but is left out when the section is
        // switched off or started anew.
        addLink_ = Add<QPushButton>("AlwaysOn@Sql");
        basicUser_ = Add<QLineEdit>("BasicMember@Mail");
        ntlmDomain_ = Add<QLineEdit>("NTLMMember@Mail");
        // In both groups at once, so an option that turns one on and the other off reaches it
        // twice; this control shows which step comes last.
        bothGroups_ = Add<QLineEdit>("BasicMember,NTLMMember@Mail");
        // Two tags that name no section: an empty one, and one with two at signs, which must not
        // count as Sql or as Mail.
        untagged_ = Add<QLineEdit>("");
        twoAts_ = Add<QLineEdit>("NativeMember@Sql@Mail");
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        // The two colour sets must differ, or the colour checks could not fail.
        ASSERT_NE(QApplication::palette().color(QPalette::Button), QColor(Qt::white));
        ASSERT_NE(QApplication::palette().color(QPalette::Mid), QApplication::palette().color(QPalette::ButtonText));
    }

    template <typename Control>
    Control* Add(const char* tag) {
        auto* control = new Control;
        SetTag(*control, QString::fromUtf8(tag));
        // The layout makes the control a child of window_, which then owns and deletes it; that is
        // why the fixture can hold plain pointers.
        window_.layout()->addWidget(control);
        return control;
    }

    QRadioButton* AddOption(const char* tag) {
        auto* option = Add<QRadioButton>(tag);
        option->setText(QString::fromUtf8(tag));
        // All the option buttons share one parent and so exclude each other, even across the two
        // sections. The one that loses its check sends no clicked signal, so a click runs
        // ToggleControls once, with the pressed option's tag.
        QObject::connect(option, &QRadioButton::clicked, [this, option] { ToggleControls(window_, TagOf(*option)); });
        return option;
    }

    // On the indicator: a radio button takes clicks only there and on its text.
    static void Click(QWidget* option) {
        QTest::mouseClick(option, Qt::LeftButton, {}, QPoint(6, option->height() / 2));
    }

    static void ExpectColours(const QWidget& control, bool enabled) {
        const QPalette system = QApplication::palette();
        const QColor base = enabled ? QColor(Qt::white) : system.color(QPalette::Button);
        const QColor text = system.color(enabled ? QPalette::ButtonText : QPalette::Mid);
        // The three groups must carry the same pair of colours. Qt paints a disabled control from
        // Disabled and one in a background window from Inactive, so a colour set in one group
        // alone would be lost when the state changes.
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            EXPECT_EQ(control.palette().color(group, QPalette::Base), base);
            EXPECT_EQ(control.palette().color(group, QPalette::Text), text);
        }
    }

    void ExpectNativeMembers(bool enabled) {
        for (QWidget* control : {static_cast<QWidget*>(user_), static_cast<QWidget*>(database_),
                                 static_cast<QWidget*>(tables_)}) {
            SCOPED_TRACE(control->metaObject()->className());
            EXPECT_EQ(control->isEnabled(), enabled);
            ExpectColours(*control, enabled);
        }
    }

    QWidget window_;
    QRadioButton* native_{};
    QRadioButton* trusted_{};
    QRadioButton* basic_{};
    QRadioButton* ntlm_{};
    QRadioButton* anonymous_{};
    QLabel* heading_{};
    QLineEdit* user_{};
    QComboBox* database_{};
    QListWidget* tables_{};
    QPushButton* addLink_{};
    QLineEdit* basicUser_{};
    QLineEdit* ntlmDomain_{};
    QLineEdit* bothGroups_{};
    QLineEdit* untagged_{};
    QLineEdit* twoAts_{};
};

TEST_F(TagControlsTest, NativeConnectionEnablesItsMembersAndTrustedDisablesThem) {
    // The controls start out enabled, so Trusted goes first; Native at this point would prove
    // nothing.
    Click(trusted_);
    ASSERT_TRUE(trusted_->isChecked());
    ExpectNativeMembers(false);
    Click(native_);
    ASSERT_TRUE(native_->isChecked());
    ExpectNativeMembers(true);
    Click(trusted_);
    ExpectNativeMembers(false);
    // Controls of other groups and sections are left as they were.
    EXPECT_TRUE(heading_->isEnabled());
    EXPECT_TRUE(basicUser_->isEnabled());
    EXPECT_TRUE(addLink_->isEnabled());
}

TEST_F(TagControlsTest, OnGroupsAreEnabledBeforeOffGroupsAreDisabled) {
    struct Case {
        QRadioButton* option;
        bool basic, ntlm, both;
    };
    // For Basic:NTLM, the members of Basic go on first and those of NTLM off after, so the control
    // in both groups ends off: true, false, false. The other order would leave it on. Each option
    // is reached from two different states, to show that the outcome does not depend on what was
    // set before.
    const Case cases[] = {
        {anonymous_, false, false, false},
        {basic_, true, false, false},  // member of both: turned on, then off
        {ntlm_, true, true, true},
        {anonymous_, false, false, false},
        {ntlm_, true, true, true},
        {basic_, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option->text().toStdString());
        Click(c.option);
        ASSERT_TRUE(c.option->isChecked());
        EXPECT_EQ(basicUser_->isEnabled(), c.basic);
        EXPECT_EQ(ntlmDomain_->isEnabled(), c.ntlm);
        EXPECT_EQ(bothGroups_->isEnabled(), c.both);
        ExpectColours(*ntlmDomain_, c.ntlm);
    }
}

TEST_F(TagControlsTest, ToggleSectionLeavesAlwaysOnAndOtherSectionsAlone) {
    ToggleSection(window_, "Sql", false);
    // The section switch goes by the section alone: it also takes the option buttons and the
    // heading, whose group no option names.
    for (QWidget* control : std::initializer_list<QWidget*>{native_, trusted_, heading_, user_, database_, tables_})
        EXPECT_FALSE(control->isEnabled()) << TagOf(*control).toStdString();
    ExpectNativeMembers(false);
    EXPECT_TRUE(addLink_->isEnabled());
    EXPECT_TRUE(basicUser_->isEnabled());
    EXPECT_TRUE(twoAts_->isEnabled());

    ToggleSection(window_, "Mail", false);
    EXPECT_FALSE(basicUser_->isEnabled());
    EXPECT_FALSE(anonymous_->isEnabled());

    ToggleSection(window_, "Sql", true);
    ExpectNativeMembers(true);
    EXPECT_TRUE(heading_->isEnabled());
    // Turning Sql back on must not bring back Mail, which was switched off in between.
    EXPECT_FALSE(basicUser_->isEnabled());
}

TEST_F(TagControlsTest, ControlsWithoutAProperTagAreNeverTouched) {
    untagged_->setText("kept");
    twoAts_->setText("kept");
    // Disabled by hand, so that a wrong enabling would show. The untagged box stays enabled and
    // shows a wrong disabling in the same way.
    twoAts_->setEnabled(false);
    ToggleSection(window_, "Sql", true);
    Click(native_);
    EXPECT_FALSE(twoAts_->isEnabled());
    ToggleSection(window_, "Sql", false);
    Click(trusted_);
    StartBrandNew(window_, "Sql");
    StartBrandNew(window_, "Mail");
    EXPECT_TRUE(untagged_->isEnabled());
    EXPECT_EQ(untagged_->text(), "kept");
    EXPECT_EQ(twoAts_->text(), "kept");
    EXPECT_EQ(twoAts_->palette(), QApplication::palette(twoAts_));
}

TEST_F(TagControlsTest, StartBrandNewDisablesAndEmptiesTheSection) {
    user_->setText("sa");
    // Selects reports, the second entry, so that the -1 below is a real change. The mail box is
    // filled as well, to show that its text survives.
    database_->setCurrentIndex(1);
    tables_->setCurrentRow(0);
    basicUser_->setText("mailer");

    StartBrandNew(window_, "Sql");

    ExpectNativeMembers(false);
    EXPECT_TRUE(user_->text().isEmpty());
    EXPECT_EQ(database_->currentIndex(), -1);
    EXPECT_TRUE(database_->currentText().isEmpty());
    EXPECT_EQ(database_->count(), 2);  // the entries stay, none selected
    EXPECT_FALSE(heading_->isEnabled());
    EXPECT_TRUE(addLink_->isEnabled());
    EXPECT_TRUE(basicUser_->isEnabled());
    EXPECT_EQ(basicUser_->text(), "mailer");
}

}  // namespace
}  // namespace pellora::config
