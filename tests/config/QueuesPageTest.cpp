/*
 * Drives the real configuration window with mouse and key events on its queues page, then checks
 * three places: the queue section in the model, the Queues lists of the SQL Server sections, and
 * the messages the recording prompter kept. Queue definitions go into the installation folder
 * first, because Start writes the ini file and loads the window from that folder. Messages pile up
 * over a test until it clears them, so many checks rest on how many have been shown. One test
 * follows a schedule from the page through the saved XML to the server's next run time. The tests
 * without a window check the date and time texts and the wording of the test message.
 */
#include "config/window/QueuesPage.h"

#include "config/window/FilterDialog.h"
#include "config/window/MainWindow.h"
#include "config/window/SqlServersPage.h"
#include "config/window/TagControls.h"
#include "QtPrinters.h"
#include "RecordingPrompter.h"
#include "WindowDriver.h"
#include "server/queue/NextRun.h"
#include "server/settings/Installation.h"
#include "support/TempFolder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pellora::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Beta lists NIGHTLY in upper case while most tests name their queue Nightly, so what the tests
// expect of Queues also shows that names are matched without regard to case. Alpha starts with no
// Queues entry. Both servers name Relay, the one mail server configured here.
const std::string kSettings =
    "[ADMIN:Pellora]\nSchedulerUsername=ops\n"
    "[MAIL:Relay]\nSendMethod=2\nRemoteServerName=smtp.example.test\nRemoteServerPort=25\n"
    "AuthenticationMethod=0\nSenderEmail=pellora@example.test\nConnectionTimeout=30\n"
    "[SQL:Alpha]\nConnectionType=Trusted\nPrimaryMailServer=Relay\n"
    "[SQL:Beta]\nConnectionType=Trusted\nPrimaryMailServer=Relay\nQueues=Other,NIGHTLY,Last\n";

// A definition of one queue element with these attributes.
std::string Definition(const std::string& attributes) { return "<queues><queue " + attributes + "/></queues>"; }

// A complete definition of a queue that runs once a day at 8:00 AM. Its days are empty, so
// switching it to Weekly makes it invalid until a day is ticked, and queuebydefault is none, so
// loading it takes the queue's name out of Beta's list. One test searches this text for the empty
// queuebydefaultfilter attribute, so keep that spelling.
const std::string kNightly = Definition(
    "title=\"Nightly digest\" frequency=\"daily\" every=\"1\" days=\"\" occurstype=\"once\" occursonce=\"8:00 AM\" "
    "occursevery=\"1\" span=\"hour\" starttime=\"12:00 AM\" endtime=\"11:59 PM\" startdate=\"1/1/1900\" "
    "hasenddate=\"0\" enddate=\"1/1/2050\" queuebydefault=\"none\" queuebydefaultfilter=\"\" "
    "queuebydefaultservers=\"\"");

// A window over a fresh installation with a mail server, the SQL Servers
// Alpha and Beta, and the queue definitions a test writes, showing the
// queues page.
class QueuesPageTest : public testing::Test {
protected:
    // Runs after the members are built, so the window exists before the folder is filled. That
    // works because the window gets its settings from Load, which the tests call later.
    QueuesPageTest() { InitInstallFolder(home_.Path(), fs::path(PELLORA_SOURCE_DIR) / "install"); }

    // The name becomes the file name, and the page then lists the queue under it. Call this before
    // Start, which loads the folder. An ofstream creates no folders, so QUEUEDefinitions must
    // already be there from the constructor. The temporary stream closes at the end of the
    // statement, so the text is on disk when the call returns.
    void WriteQueue(const std::string& name, const std::string& xml) const {
        std::ofstream(home_.Path() / "QUEUEDefinitions" / (name + ".xml"), std::ios::trunc) << xml;
    }

    // The assertions here end this helper and not the test that calls it, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE. Without that, a failed load would be followed by clicks on an
    // empty page. The wait at the end matters because mouse events need the window shown and laid
    // out.
    void Start() {
        std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc) << kSettings;
        ASSERT_TRUE(window_.Load());
        window_.show();
        window_.MakeTabVisible("Queues");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Searches the whole window, so it also reaches the main window's Save button and the controls
    // of the filter dialog, not just those of the page. The default type is enough for isEnabled;
    // name the control's own class to read its text or state.
    template <typename Control = QWidget>
    Control& Find(const char* name) {
        return FindIn<Control>(window_, name);
    }
    // Sends a press and a release to the middle of the button instead of calling its slot, so a
    // disabled button does nothing, as it would for a user.
    void Click(const char* button) { QTest::mouseClick(&Find<QPushButton>(button), Qt::LeftButton); }
    // Options and boxes are clicked on their indicator, at the left.
    void Tick(const char* name) {
        QWidget& box = Find(name);
        // A check box or option reacts to its indicator and text, not to the empty space a layout
        // may give it on the right. The middle of a wide box could miss both, while 8 pixels from
        // the left edge hits the indicator.
        QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(8, box.height() / 2));
    }
    // Replaces the text as a user would: select, delete, then one key at a time. The page
    // therefore sees an empty box and every partial text on the way, which setText would not
    // produce. An empty text leaves the box empty.
    void Type(const char* name, const QString& text) {
        auto& box = Find<QLineEdit>(name);
        box.selectAll();
        QTest::keyClick(&box, Qt::Key_Delete);
        QTest::keyClicks(&box, text);
    }
    // Mouse events of a list are handled by its viewport, and visualItemRect gives its answer in
    // the viewport's coordinates, so both belong together. A second click on a selected server
    // takes it out of the selection again. The row must exist, since item returns null past the
    // end.
    void ClickServer(int row) {
        auto& list = Find<QListWidget>("lstQueueApplServers");
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(row)).center());
    }
    // The same kind of click for the filter list, where a selected entry is what the Edit and
    // Delete buttons need.
    void ClickFilter(int row) {
        auto& list = Find<QListWidget>("lstQueueFilter");
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(row)).center());
    }
    // Picks the next entry of the queue list with the keyboard.
    void SelectNextQueue() { QTest::keyClick(&Find<QComboBox>("cmbQueues"), Qt::Key_Down); }

    // Reads the model and not the control, so an expectation on it proves that an edit was written
    // through. A queue must be shown: QueueSection is null once the last one has been deleted.
    std::string Queue(const char* name) const { return window_.QueueSection()->GetValue(name); }
    // Takes the server's bare name and adds the prefix, so Alpha reads the section SQL:Alpha. This
    // is the server's side of the link; the queue's side is its queuebydefaultservers attribute.
    std::string Queues(const char* server) const {
        return window_.Model()->GetSection(std::string("SQL:") + server)->GetValue("Queues");
    }
    // The tests compare the result with no name or with one, so the order in which Qt returns the
    // selected items does not matter here.
    QStringList SelectedServers() {
        QStringList names;
        for (const QListWidgetItem* item : Find<QListWidget>("lstQueueApplServers").selectedItems())
            names << item->text();
        return names;
    }
    // Opening the dialog does not block the click that opens it, so a test can go on to fill it
    // in. It stays a child of the window after it is closed, which is why Action can still be read
    // then.
    FilterDialog& Dialog() { return *window_.findChild<FilterDialog*>("frmRegEx"); }

    // The order of these members counts. The window is built from the folder's path and the
    // prompter, so it comes last, and it is destroyed first while both still exist.
    test::TempFolder home_;
    RecordingPrompter prompter_;
    MainWindow window_{{home_.Path(), false, {}}, prompter_};
};

// The tags go with what later tests see when an option is chosen. Names before the colon are
// groups that are switched on, names after it groups that are switched off. For example,
// optQueueAll carries QueueServers:QueueFilter and its click enables the server list, a
// QueueServersMember, while optQueueNone carries :QueueFilter,QueueServers and disables it. After
// the last queue is deleted, the AlwaysOn button Add stays enabled.
TEST_F(QueuesPageTest, EveryControlCarriesItsTagAndCaption) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* name;
        const char* tag;
        // A null caption means that none is checked.
        const char* caption;
    };
    const Case cases[] = {
        {"cmbQueues", "@Queue", nullptr},
        {"btnAddQueue", "AlwaysOn@Queue", "Add"},
        {"btnDeleteQueue", "@Queue", "Delete"},
        {"btnTestQueue", "@Queue", "Test"},
        {"txtQueueTitle", "@Queue", nullptr},
        {"optDaily", ":Weekly@Queue", "Daily"},
        {"optWeekly", "Weekly@Queue", "Weekly"},
        {"txtEvery", "@Queue", nullptr},
        {"chkMonday", "WeeklyMember@Queue", "Mon"},
        {"chkSunday", "WeeklyMember@Queue", "Sun"},
        {"optOccursOnce", "OccursOnce:OccursEvery@Queue", "Occurs Once At"},
        {"txtOccursOnce", "OccursOnceMember@Queue", nullptr},
        {"optOccursEvery", "OccursEvery:OccursOnce@Queue", "Occurs Every"},
        {"txtOccursEvery", "OccursEveryMember@Queue", nullptr},
        {"cmbSpan", "OccursEveryMember@Queue", nullptr},
        {"txtStartTime", "OccursEveryMember@Queue", nullptr},
        {"txtEndTime", "OccursEveryMember@Queue", nullptr},
        {"txtStartDate", "@Queue", nullptr},
        {"optNoEndDate", ":EndDate@Queue", "No End Date"},
        {"optEndDate", "EndDate@Queue", nullptr},
        {"txtEndDate", "EndDateMember@Queue", nullptr},
        {"optQueueNone", ":QueueFilter,QueueServers@Queue", "None"},
        {"optQueueAll", "QueueServers:QueueFilter@Queue", "All"},
        {"optQueueFilter", "QueueFilter,QueueServers@Queue", "Filter"},
        {"lstQueueApplServers", "QueueServersMember@Queue", nullptr},
        {"lstQueueFilter", "QueueFilterMember@Queue", nullptr},
        {"txtSchedulerUsername", "@Admin", nullptr},
        {"txtSchedulerPassword", "@Admin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget& control = Find(c.name);
        EXPECT_EQ(TagOf(control), c.tag);
        if (c.caption != nullptr) {
            // The cast gives null for a control that is not a button, so a control of the wrong
            // class fails the assertion instead of crashing on text.
            auto* button = qobject_cast<QAbstractButton*>(&control);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), c.caption);
        }
    }
    // These are the texts on show. A stored span of hour selects Hour(s), but a choice made in the
    // list is stored as shown, for instance as Minute(s).
    const QStringList spans = {"Hour(s)", "Minute(s)"};
    auto& span = Find<QComboBox>("cmbSpan");
    ASSERT_EQ(span.count(), 2);
    EXPECT_EQ(QStringList({span.itemText(0), span.itemText(1)}), spans);
    EXPECT_EQ(Find<QLineEdit>("txtSchedulerPassword").echoMode(), QLineEdit::Password);
}

// Just two attributes are in the file, so the others come from the page's defaults. The days are
// out of order and in mixed case on purpose of the check: loading must leave them as
// Friday,MONDAY, although ticking a box would rewrite them in lower case from Monday on.
TEST_F(QueuesPageTest, LoadingTakesTheDefaultsOfMissingAttributesAndKeepsTheRest) {
    WriteQueue("Sparse", Definition("frequency=\"weekly\" days=\"Friday,MONDAY\""));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NE(window_.QueueSection(), nullptr);
    const std::string today = QueueDateText(QDate::currentDate()).toStdString();
    struct Expected {
        const char* name;
        std::string value;
    };
    // The attribute occursonce is missing from this table because its default is the current time,
    // which has no fixed text. It is checked further down by parsing it. The default endtime
    // carries seconds, so it reaches to the last second of the day.
    const Expected expected[] = {
        {"frequency", "weekly"},   {"every", "1"},          {"days", "Friday,MONDAY"},
        {"occurstype", "once"},    {"occursevery", "1"},    {"span", "hour"},
        {"starttime", "12:00 AM"}, {"endtime", "11:59:59 PM"}, {"startdate", today},
        {"enddate", today},        {"hasenddate", "0"},     {"title", ""},
        {"queuebydefault", "none"}, {"queuebydefaultfilter", ""}, {"queuebydefaultservers", ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // A blank default adds no attribute.
        EXPECT_EQ(window_.QueueSection()->GetSetting(e.name) != nullptr, !e.value.empty());
        // GetValue returns an empty text both for a blank attribute and for a missing one, so the
        // check on GetSetting is what tells the two apart.
        EXPECT_EQ(Queue(e.name), e.value);
    }
    // The defaults are what was loaded: viewing the queue changed nothing.
    EXPECT_FALSE(window_.QueueSection()->HasChanges());
    // The current time, as the server reads it.
    EXPECT_TRUE(TryTimeText(Queue("occursonce")).has_value()) << Queue("occursonce");
    // Both days are found in spite of their case and order. The day boxes are enabled because the
    // queue is weekly, and the start time is disabled because the occurstype defaulted to once.
    EXPECT_TRUE(Find<QCheckBox>("chkMonday").isChecked());
    EXPECT_TRUE(Find<QCheckBox>("chkFriday").isChecked());
    EXPECT_FALSE(Find<QCheckBox>("chkTuesday").isChecked());
    EXPECT_TRUE(Find<QCheckBox>("chkMonday").isEnabled());
    EXPECT_FALSE(Find("txtStartTime").isEnabled());
    EXPECT_EQ(Find<QGroupBox>("fraEvery").title(), "Weekly");
    EXPECT_EQ(Find<QLabel>("lblEverySpan").text(), "Week");
    EXPECT_EQ(Find<QComboBox>("cmbSpan").currentText(), "Hour(s)");
    EXPECT_TRUE(prompter_.shown.empty());

    // Choosing Daily turns the frame and the label with it.
    Tick("optDaily");
    EXPECT_EQ(Queue("frequency"), "daily");
    EXPECT_EQ(Find<QGroupBox>("fraEvery").title(), "Daily");
    EXPECT_EQ(Find<QLabel>("lblEverySpan").text(), "Day");
    EXPECT_FALSE(Find<QCheckBox>("chkMonday").isEnabled());
}

// Queue A is weekly with a day, so it may be left without complaint and sets the options to
// Weekly. B then brings a value the page does not know: the options stay as A left them, and the
// stored text monthly is not overwritten. Exactly one message means that leaving A raised none.
TEST_F(QueuesPageTest, AnUnknownFrequencyIsReportedAndLeavesTheOptions) {
    WriteQueue("A", Definition("frequency=\"weekly\" days=\"monday\""));
    WriteQueue("B", Definition("frequency=\"monthly\""));
    ASSERT_NO_FATAL_FAILURE(Start());
    SelectNextQueue();
    ASSERT_EQ(window_.QueueSection()->SectionName(), "B");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].icon, MessageIcon::Error);
    EXPECT_EQ(prompter_.shown[0].text, "Incorrect 'Occurs' value. Possible values are Daily or Weekly.");
    EXPECT_TRUE(Find<QRadioButton>("optWeekly").isChecked());
    EXPECT_EQ(Queue("frequency"), "monthly");
}

TEST_F(QueuesPageTest, TickedDaysAreWrittenMondayFirstInLowerCase) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Weekly must be chosen first, because the day boxes are disabled while the queue is daily.
    Tick("optWeekly");
    // Ticked as Sunday, Wednesday, Monday and expected as monday,wednesday,sunday: the attribute
    // follows the order of the week and not that of the clicks.
    for (const char* day : {"chkSunday", "chkWednesday", "chkMonday"}) Tick(day);
    EXPECT_EQ(Queue("days"), "monday,wednesday,sunday");
    Tick("chkWednesday");
    EXPECT_EQ(Queue("days"), "monday,sunday");
}

// Choosing Weekly with empty days makes First invalid. The list has already moved to Second when
// the page objects, so the test checks both the section in the model and the text of the list,
// which has to go back to First.
TEST_F(QueuesPageTest, LeavingAWeeklyQueueWithoutDaysKeepsItSelected) {
    WriteQueue("First", kNightly);
    WriteQueue("Second", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    Tick("optWeekly");
    SelectNextQueue();
    EXPECT_EQ(window_.QueueSection()->SectionName(), "First");
    EXPECT_EQ(Find<QComboBox>("cmbQueues").currentText(), "First");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].title, "Validation Errors");
    EXPECT_EQ(prompter_.shown[0].text,
              "Settings for queue First need to be corrected: \r\n"
              "- Weekly frequency is selected, but no days have been specified\r\n");

    Tick("chkTuesday");
    SelectNextQueue();
    EXPECT_EQ(window_.QueueSection()->SectionName(), "Second");
    // The messages were not cleared, so a count that is still one shows that the second attempt to
    // leave raised nothing.
    EXPECT_EQ(prompter_.shown.size(), 1u);
}

// The link between queues and servers is stored twice: the queue names its servers, and each
// server names its queues. The test clicks servers on and off and checks both sides after the
// changes. A new name is added at the end, so Beta goes from Other,Last to Other,Last,Nightly.
TEST_F(QueuesPageTest, SelectedServersAndTheirQueuesMoveTogether) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    auto& list = Find<QListWidget>("lstQueueApplServers");
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.item(0)->text(), "Alpha");
    EXPECT_EQ(list.item(1)->text(), "Beta");
    // Loading put Beta's Queues in step: the name went, one ",," with it.
    EXPECT_EQ(Queues("Beta"), "Other,Last");
    EXPECT_FALSE(list.isEnabled());

    Tick("optQueueAll");
    EXPECT_TRUE(list.isEnabled());
    ClickServer(0);
    ClickServer(1);
    EXPECT_EQ(Queue("queuebydefaultservers"), "Alpha,Beta");
    EXPECT_EQ(Queues("Alpha"), "Nightly");
    EXPECT_EQ(Queues("Beta"), "Other,Last,Nightly");

    ClickServer(0);
    EXPECT_EQ(Queue("queuebydefaultservers"), "Beta");
    EXPECT_EQ(Queues("Alpha"), "");
    EXPECT_EQ(Queues("Beta"), "Other,Last,Nightly");

    // Selects Alpha again, so that choosing None has two servers to clear and not just Beta.
    ClickServer(0);
    Tick("optQueueNone");
    EXPECT_TRUE(SelectedServers().isEmpty());
    EXPECT_FALSE(list.isEnabled());
    EXPECT_EQ(Queue("queuebydefault"), "none");
    EXPECT_EQ(Queue("queuebydefaultservers"), "");
    EXPECT_EQ(Queues("Alpha"), "");
    // Taking out a name removes the name alone and then turns a double comma into one.
    // Other,NIGHTLY,Last became Other,,Last and then Other,Last, but Other,Last,Nightly has no
    // comma after the name and becomes Other,Last, with its comma kept at the end.
    EXPECT_EQ(Queues("Beta"), "Other,Last,");
}

// The values ALL and beta are matched in any case, and the queue's own attribute is rewritten to
// Beta as the list spells it. Beta already names the queue as NIGHTLY, so its list stays as it was
// and the queue is not added a second time.
TEST_F(QueuesPageTest, TheServersOfAQueueAreShownWhenItIsLoaded) {
    WriteQueue("Nightly", Definition("frequency=\"daily\" queuebydefault=\"ALL\" queuebydefaultservers=\"beta\""));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(Find<QRadioButton>("optQueueAll").isChecked());
    EXPECT_EQ(SelectedServers(), QStringList({"Beta"}));
    EXPECT_EQ(Queue("queuebydefaultservers"), "Beta");
    EXPECT_EQ(Queues("Beta"), "Other,NIGHTLY,Last");
}

// Refusals come from two places. The page checks for taken names and forbidden characters, and the
// model refuses what cannot be a file name. In both cases the list must keep Nightly alone. A
// comma could not work in a name anyway, because commas part the names in a server's Queues.
TEST_F(QueuesPageTest, ANewQueueNeedsANameThatIsFreeAndFitForAFile) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    const QString refused = QString("The following characters are not allowed :;*?") + QChar('"') + "<>|'`,{}[]";
    struct Case {
        QString name;
        QString message;
    };
    // NIGHTLY differs from the existing queue in case alone and still counts as taken.
    const Case cases[] = {
        {"NIGHTLY", "A queue with this name already exists"},
        {"a:b", refused},
        {"say \"hi\"", refused},
        {"x,y", refused},
        {"[q]", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        prompter_.shown.clear();
        prompter_.texts = {c.name};
        Click("btnAddQueue");
        // The input box is recorded as a message too, so a refusal makes two: the question for a
        // name, then the reason. Both kinds of refusal in this loop share the title Duplicate
        // Name.
        ASSERT_EQ(prompter_.shown.size(), 2u);
        EXPECT_EQ(prompter_.shown[0].title, "New Queue");
        EXPECT_EQ(prompter_.shown[0].text, "Please enter the name of the new queue");
        EXPECT_EQ(prompter_.shown[1].icon, MessageIcon::Warning);
        EXPECT_EQ(prompter_.shown[1].title, "Duplicate Name");
        EXPECT_EQ(prompter_.shown[1].text, c.message);
        EXPECT_EQ(window_.QueuePage().ListedNames(), QStringList({"Nightly"}));
    }

    // Names no file can carry are refused by the model.
    for (const QString& name : {QString(".."), QString("a/b")}) {
        prompter_.shown.clear();
        prompter_.texts = {name};
        Click("btnAddQueue");
        ASSERT_EQ(prompter_.shown.size(), 2u);
        EXPECT_EQ(prompter_.shown[1].title, "New Queue");
        EXPECT_EQ(prompter_.shown[1].text, "The queue name " + name + " cannot be used as a file name");
        EXPECT_EQ(window_.QueuePage().ListedNames(), QStringList({"Nightly"}));
        EXPECT_EQ(window_.QueueSection()->SectionName(), "Nightly");
    }

    // One message this time, the question itself, so the name was accepted. The new queue goes to
    // the top of the list and is shown at once; Weekend stands before Nightly, so the list is not
    // sorted by name.
    prompter_.shown.clear();
    prompter_.texts = {"Weekend"};
    Click("btnAddQueue");
    EXPECT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(window_.QueuePage().ListedNames(), QStringList({"Weekend", "Nightly"}));
    ASSERT_EQ(window_.QueueSection()->SectionName(), "Weekend");
    EXPECT_TRUE(window_.QueueSection()->IsOriginal());
    // The template's values, the name as title.
    EXPECT_EQ(Queue("occursonce"), "8:00 AM");
    EXPECT_EQ(Queue("endtime"), "11:59 PM");
    EXPECT_EQ(Queue("title"), "Weekend");
    EXPECT_EQ(Find<QLineEdit>("txtQueueTitle").text(), "Weekend");
    EXPECT_EQ(Find<QTimeEdit>("txtOccursOnce").time(), QTime(8, 0));
}

TEST_F(QueuesPageTest, DeletingAQueueTakesItsNameFromEveryServer) {
    std::string withFilter = kNightly;
    const std::string noFilter = "queuebydefaultfilter=\"\"";
    // Puts a filter entry into the shared definition, so that the test can see the filter list
    // emptied later. If the searched text were no longer in the definition, find would return npos
    // and replace would throw, which ends the test here.
    withFilter.replace(withFilter.find(noFilter), noFilter.size(), "queuebydefaultfilter=\"Subject=x\"");
    WriteQueue("Nightly", withFilter);
    ASSERT_NO_FATAL_FAILURE(Start());
    Tick("optQueueAll");
    ClickServer(0);
    ClickServer(1);
    ASSERT_EQ(Queues("Alpha"), "Nightly");
    ASSERT_EQ(Find<QListWidget>("lstQueueFilter").count(), 1);
    // Each prepared answer is used up by one question, so the No serves this click and the Yes has
    // to be set for the next.
    prompter_.answers = {Answer::No};
    Click("btnDeleteQueue");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].title, "Delete Section");
    EXPECT_EQ(prompter_.shown[0].text, "Do you want to delete queue Nightly?");
    ASSERT_NE(window_.QueueSection(), nullptr);

    prompter_.answers = {Answer::Yes};
    Click("btnDeleteQueue");
    // Nightly was the only queue, so nothing is left to show. The page then has to clear the
    // filter list and disable the title box, while Add stays usable as the way to a new queue.
    EXPECT_EQ(window_.QueueSection(), nullptr);
    EXPECT_TRUE(window_.QueuePage().ListedNames().isEmpty());
    EXPECT_EQ(Queues("Alpha"), "");
    EXPECT_EQ(Queues("Beta"), "Other,Last,");
    EXPECT_FALSE(Find("txtQueueTitle").isEnabled());
    EXPECT_TRUE(Find("btnAddQueue").isEnabled());
    EXPECT_EQ(Find<QListWidget>("lstQueueFilter").count(), 0);
}

// Walks one queue through adding, refusing, editing, cancelling and deleting. Entries are stored
// in one attribute, joined by ### and each written as field=pattern. The first equals sign parts
// the two, so Subject=^a=b=c reads back as the field Subject with the pattern ^a=b=c.
TEST_F(QueuesPageTest, FilterEntriesAreEditedThroughTheDialog) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    Tick("optQueueFilter");
    EXPECT_TRUE(Find("btnAddFilter").isEnabled());
    EXPECT_FALSE(Find("btnEditFilter").isEnabled());
    EXPECT_FALSE(Find("btnDeleteFilter").isEnabled());

    // Also used for the entries that are refused. The dialog closes with Save for those as well,
    // because the check comes afterwards, so the expectations in here hold in both cases. The
    // dialog must open blank each time, and OK stays disabled until something is typed.
    auto add = [this](const QString& field, const QString& pattern) {
        Click("btnAddFilter");
        ASSERT_TRUE(Dialog().isVisible());
        EXPECT_EQ(Dialog().windowTitle(), "Filter");
        EXPECT_TRUE(Dialog().Field().isEmpty());
        EXPECT_FALSE(Find<QPushButton>("btnOK").isEnabled());
        QTest::keyClicks(Find<QComboBox>("cmbField").lineEdit(), field);
        QTest::keyClicks(&Find<QLineEdit>("txtRegEx"), pattern);
        Click("btnOK");
        EXPECT_FALSE(Dialog().isVisible());
        EXPECT_EQ(Dialog().Action(), "Save");
    };
    add("Subject", "^a=b=c");
    add("Recipients", "@example\\.test$");
    // What would read back as another field or entry is refused.
    prompter_.answers = {};
    struct Refused {
        QString field;
        QString pattern;
        QString reason;
    };
    // The first two would change their meaning when read back: Sub=ject with x would be stored as
    // Sub=ject=x and read as the field Sub, and a###b would split into two entries. The third is
    // not a valid regular expression.
    for (const Refused& c : {Refused{"Sub=ject", "x", "cannot hold"}, Refused{"Subject", "a###b", "cannot hold"},
                             Refused{"Subject", "(unclosed", "does not compile: missing closing parenthesis"}}) {
        SCOPED_TRACE(c.pattern.toStdString());
        prompter_.shown.clear();
        add(c.field, c.pattern);
        ASSERT_EQ(prompter_.shown.size(), 1u);
        EXPECT_EQ(prompter_.shown[0].title, "Filter");
        EXPECT_TRUE(prompter_.shown[0].text.contains(c.reason)) << prompter_.shown[0].text.toStdString();
    }
    prompter_.shown.clear();
    EXPECT_EQ(Find<QListWidget>("lstQueueFilter").count(), 2);
    EXPECT_EQ(Queue("queuebydefaultfilter"), "Subject=^a=b=c###Recipients=@example\\.test$");

    ClickFilter(0);
    EXPECT_TRUE(Find("btnEditFilter").isEnabled());
    EXPECT_TRUE(Find("btnDeleteFilter").isEnabled());
    Click("btnEditFilter");
    EXPECT_EQ(Dialog().Field(), "Subject");
    EXPECT_EQ(Dialog().Value(), "^a=b=c");
    // Typed without clearing the box, so the two characters are added to the pattern already there
    // and ^a=b=c becomes ^a=b=c=d. The edited entry keeps its place before Recipients.
    QTest::keyClicks(&Find<QLineEdit>("txtRegEx"), "=d");
    Click("btnOK");
    EXPECT_EQ(Queue("queuebydefaultfilter"), "Subject=^a=b=c=d###Recipients=@example\\.test$");

    // Cancel changes nothing.
    Click("btnEditFilter");
    QTest::keyClicks(&Find<QLineEdit>("txtRegEx"), "zzz");
    Click("btnCancel");
    EXPECT_EQ(Dialog().Action(), "Cancel");
    EXPECT_EQ(Queue("queuebydefaultfilter"), "Subject=^a=b=c=d###Recipients=@example\\.test$");

    // Two answers for two clicks: the first delete is declined and leaves both entries, the second
    // is confirmed.
    prompter_.answers = {Answer::No, Answer::Yes};
    Click("btnDeleteFilter");
    EXPECT_EQ(Find<QListWidget>("lstQueueFilter").count(), 2);
    Click("btnDeleteFilter");
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[1].title, "Confirm deletion");
    EXPECT_EQ(prompter_.shown[1].text, "Are you sure you want to delete this filter?");
    EXPECT_EQ(Queue("queuebydefaultfilter"), "Recipients=@example\\.test$");
    EXPECT_FALSE(Find("btnEditFilter").isEnabled());

    // The deletion left nothing selected, so Edit went back to disabled and the remaining entry
    // has to be clicked before it can be deleted.
    ClickFilter(0);
    prompter_.answers = {Answer::Yes};
    Click("btnDeleteFilter");
    EXPECT_EQ(Queue("queuebydefaultfilter"), "");
}

// The place of the double click decides what opens. On the second row the dialog holds that entry,
// split at the first equals sign into Query and a=b. Below the rows it opens blank, to add an
// entry.
TEST_F(QueuesPageTest, DoubleClickEditsTheEntryUnderItOrAddsOne) {
    WriteQueue("Nightly", Definition("frequency=\"daily\" queuebydefault=\"filter\" "
                                     "queuebydefaultfilter=\"Subject=^report###Query=a=b\""));
    ASSERT_NO_FATAL_FAILURE(Start());
    auto& list = Find<QListWidget>("lstQueueFilter");
    ASSERT_EQ(list.count(), 2);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(1)).center());
    ASSERT_TRUE(Dialog().isVisible());
    EXPECT_EQ(Dialog().Field(), "Query");
    EXPECT_EQ(Dialog().Value(), "a=b");
    Click("btnCancel");

    const QRect last = list.visualItemRect(list.item(1));
    // Twenty pixels under the last row lies in the empty part of the list, where no item is found.
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, QPoint(last.center().x(), last.bottom() + 20));
    ASSERT_TRUE(Dialog().isVisible());
    EXPECT_TRUE(Dialog().Field().isEmpty());
    QTest::keyClicks(Find<QComboBox>("cmbField").lineEdit(), "CallingSQL");
    Click("btnOK");
    // Just the field was typed. An empty pattern is accepted and stored with its equals sign, as
    // CallingSQL=.
    EXPECT_EQ(Queue("queuebydefaultfilter"), "Subject=^report###Query=a=b###CallingSQL=");
}

TEST_F(QueuesPageTest, TheSchedulerAccountIsShownAndWritten) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Find<QLineEdit>("txtSchedulerUsername").text(), "ops");
    EXPECT_EQ(Find<QLineEdit>("txtSchedulerPassword").text(), "");
    Type("txtSchedulerUsername", "batch");
    Type("txtSchedulerPassword", "n3w-secret");
    EXPECT_EQ(window_.AdminSection()->GetValue("SchedulerUsername"), "batch");
    EXPECT_EQ(window_.AdminSection()->GetValue("SchedulerPassword"), "n3w-secret");
    Click("btnSave");
    ASSERT_EQ(prompter_.Last().text, "Settings Saved");
    // The password must not stand in the ini file as typed. The check after StartUp then shows
    // that it can still be read back from what was saved.
    EXPECT_EQ(test::ReadFile(home_.Path() / "Pellora.ini").find("n3w-secret"), std::string::npos);

    window_.StartUp();
    EXPECT_EQ(Find<QLineEdit>("txtSchedulerUsername").text(), "batch");
    EXPECT_EQ(Find<QLineEdit>("txtSchedulerPassword").text(), "n3w-secret");
}

// Each time goes through both readers, the server's TryTimeText and the page's ReadQueueTime, so
// the two cannot drift apart unseen. Seconds are written when they are not zero: 8:00 gives 8:00
// AM, but 13:05:07 gives 1:05:07 PM.
TEST(QueueTextTest, PickerValuesAreWrittenAsTheServerReadsThem) {
    struct Case {
        QTime time;
        const char* text;
    };
    const Case times[] = {{QTime(0, 0), "12:00 AM"},
                          {QTime(23, 59, 59), "11:59:59 PM"},
                          {QTime(8, 0), "8:00 AM"},
                          {QTime(12, 30), "12:30 PM"},
                          {QTime(13, 5, 7), "1:05:07 PM"}};
    for (const Case& c : times) {
        EXPECT_EQ(QueueTimeText(c.time), c.text);
        const auto parsed = TryTimeText(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // The parsed value counts seconds from midnight, so 1:05:07 PM has to give 46800 + 300 + 7
        // = 47107.
        EXPECT_EQ(parsed->count(), QTime(0, 0).secsTo(c.time)) << c.text;
        EXPECT_EQ(ReadQueueTime(c.text), c.time);
    }
    EXPECT_EQ(QueueDateText(QDate(2005, 3, 14)), "3/14/2005");
    EXPECT_EQ(TryDateText("3/14/2005"), local_days{2005y / March / 14});
    EXPECT_EQ(ReadQueueDate("12/31/2026"), QDate(2026, 12, 31));
    // An hour of 25 and a date that starts with the year give no value, so callers must test the
    // result before using it.
    EXPECT_FALSE(ReadQueueTime("25:00").has_value());
    EXPECT_FALSE(ReadQueueDate("2026-12-31").has_value());
}

// Checks the page and the server against each other: what was chosen in the controls is saved, and
// the server's own function then computes the run times.
TEST_F(QueuesPageTest, ASavedScheduleRunsWhenThePageShowedIt) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Reads the file and not the model, so it sees a change once Save has been clicked.
    auto nextRun = [this](LocalTime now) {
        pugi::xml_document saved;
        EXPECT_TRUE(saved.load_file((home_.Path() / "QUEUEDefinitions" / "Nightly.xml").c_str()));
        return DetermineNextRun(saved, now);
    };
    const local_days tuesday{2026y / December / 15};
    Type("txtSchedulerPassword", "secret");

    Tick("optWeekly");
    Tick("chkMonday");
    Tick("chkWednesday");
    Find<QTimeEdit>("txtOccursOnce").setTime(QTime(8, 0));
    Find<QDateEdit>("txtStartDate").setDate(QDate(2026, 12, 1));
    Click("btnSave");
    ASSERT_EQ(prompter_.Last().text, "Settings Saved");
    EXPECT_EQ(Queue("occursonce"), "8:00 AM");
    EXPECT_EQ(Queue("startdate"), "12/1/2026");
    // The queue runs on Mondays and Wednesdays at 8:00. Asked on Tuesday at 10:00, the next run is
    // Wednesday the 16th. Asked on Wednesday at 9:00, that day's run has passed and the answer is
    // Monday the 21st.
    EXPECT_EQ(nextRun(tuesday + 10h), local_days{2026y / December / 16} + 8h);
    EXPECT_EQ(nextRun(tuesday + days{1} + 9h), local_days{2026y / December / 21} + 8h);

    // Daily, every 15 minutes in a window across midnight.
    Tick("optDaily");
    Tick("optOccursEvery");
    Type("txtOccursEvery", "15");
    // One step down moves the list from Hour(s) to Minute(s).
    QTest::keyClick(&Find<QComboBox>("cmbSpan"), Qt::Key_Down);
    Find<QTimeEdit>("txtStartTime").setTime(QTime(22, 0));
    Find<QTimeEdit>("txtEndTime").setTime(QTime(2, 0));
    Tick("optEndDate");
    Find<QDateEdit>("txtEndDate").setDate(QDate(2026, 12, 31));
    Click("btnSave");
    ASSERT_EQ(prompter_.Last().text, "Settings Saved");
    EXPECT_EQ(Queue("span"), "Minute(s)");
    EXPECT_EQ(Queue("starttime"), "10:00 PM");
    EXPECT_EQ(Queue("endtime"), "2:00 AM");
    EXPECT_EQ(Queue("enddate"), "12/31/2026");
    // At 11:00 PM the window from 10:00 PM to 2:00 AM is open, and the next run is expected at
    // 11:15:30 PM, the 15 minutes plus 30 seconds. At noon the window is closed, so the answer is
    // its opening at 10:00 PM the same day.
    EXPECT_EQ(nextRun(tuesday + 23h), tuesday + 23h + 15min + 30s);
    EXPECT_EQ(nextRun(tuesday + 12h), tuesday + 22h);
    // Past the end date the queue has no run time.
    EXPECT_EQ(nextRun(local_days{2027y / January / 1} + 12h), NoRunTime());
}

TEST_F(QueuesPageTest, TestAsksForWhatItNeedsAndNeverPretendsToQueue) {
    WriteQueue("Nightly", kNightly);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Unsaved changes: the test waits until they are saved.
    Type("txtSchedulerPassword", "secret");
    Type("txtQueueTitle", "Changed");
    // Declining ends the test right there: one message, and no question for an address.
    prompter_.answers = {Answer::No};
    Click("btnTestQueue");
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].text,
              "Before testing, it's necessary to Save settings. Would you like to save settings now?");

    prompter_.shown.clear();
    prompter_.answers = {Answer::Yes};
    Click("btnTestQueue");
    // The question about saving, then the one for an address. No text was prepared, so the input
    // box counts as cancelled and nothing is tested, but the settings have been saved by then.
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[1].title, "Email Address");
    EXPECT_EQ(prompter_.shown[1].text, "Please enter the email address for an email to be queued.");
    EXPECT_FALSE(window_.Model()->HasChanges());

    prompter_.shown.clear();
    prompter_.texts = {"ops@example.test"};
    Click("btnTestQueue");
    // Nothing is unsaved any more, so the first of the two messages is the question for the
    // address and the second is the result.
    ASSERT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[1].icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.shown[1].title, "Test Failed");
    // The server's section names no database that exists here.
    EXPECT_EQ(prompter_.shown[1].text, "Test Failed: The SQLite database file Alpha does not exist.");
}

// Writes its own settings without a SQL section, so it loads the window itself instead of calling
// Start, and calls TestQueue directly because the window is not shown. A single message shows that
// the missing server is noticed before saving or an address is asked for.
TEST_F(QueuesPageTest, TestNeedsASqlServer) {
    WriteQueue("Nightly", kNightly);
    std::ofstream(home_.Path() / "Pellora.ini", std::ios::trunc)
        << "[ADMIN:Pellora]\n[MAIL:Relay]\nSendMethod=2\nSenderEmail=a@example.test\n";
    ASSERT_TRUE(window_.Load());
    window_.QueuePage().TestQueue();
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0].icon, MessageIcon::Warning);
    EXPECT_EQ(prompter_.shown[0].title, "Cannot proceed");
    EXPECT_EQ(prompter_.shown[0].text, "Please configure at least one Sql Server before testing queuing.");
}

// The values all differ, so two facts that changed places would show in the text. The time
// 21:05:09 is written as 9:05:09 PM, with no leading zero on the hour.
TEST(QueuedTestMessageTest, NamesEverythingTheTestWentThrough) {
    QueuedTestFacts facts;
    facts.queue = "Nightly";
    facts.sqlInstance = "Reports";
    facts.computer = "db1";
    facts.database = "sales";
    facts.version = "1.2.3";
    facts.connection = "Trusted";
    facts.mailServer = "Relay";
    facts.sendOn = QDateTime(QDate(2026, 12, 15), QTime(21, 5, 9));
    EXPECT_EQ(QueuedTestMessage(facts),
              "This is a queued test email generated by Pellora:\r\n\r\n"
              "Queue Name: Nightly\r\nSQL Instance Name: Reports\r\nServer Name: db1\r\n"
              "Default Database: sales\r\nPellora Version: 1.2.3\r\nSQL Connection: Trusted\r\n"
              "Mail Server: Relay\r\nSend On: 12/15/2026 9:05:09 PM");
    const QString succeeded = QueuedTestSucceededText();
    EXPECT_TRUE(succeeded.startsWith("Email has been queued successfully. \r\n\r\n"));
    EXPECT_TRUE(succeeded.contains("atq"));
    EXPECT_TRUE(succeeded.contains("pellora queue list"));
    EXPECT_TRUE(succeeded.contains("pellora queue process <batch>"));
}

}  // namespace
}  // namespace pellora::config
