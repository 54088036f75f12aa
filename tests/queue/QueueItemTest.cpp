// A request's queue argument turned into units, and the default queue chosen
// for a request without one, in a real installation folder at a fixed clock.
#include "QueueTestSupport.h"

#include "common/Error.h"
#include "server/queue/NextRun.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/QueueItem.h"
#include "server/settings/Installation.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

using namespace std::chrono;

// 15 December 2026 is a Tuesday.
LocalTime On(int day, int hour, int minute) {
    // A local time in December 2026, the month used throughout these tests; On(15, 9, 0) is
    // Tuesday the 15th at 09:00.
    return local_days{year{2026} / December / day} + hours{hour} + minutes{minute};
}

// Each test gets an installation of its own, filled from the source tree's install directory.
// Tests add queue definitions, queue a request through Queue, then read Queue.xml and started_ to
// see the result.
class QueueItemTest : public ::testing::Test {
protected:
    QueueItemTest() : home_(folder_.Path() / "home") {
        InitInstallFolder(home_, std::filesystem::path(PELLORA_SOURCE_DIR) / "install");
    }

    // The name becomes the file name of the definition, by which the tests later refer to the
    // queue. The attributes are pasted in as raw XML, so values must already be escaped.
    void WriteQueue(const std::string& name, const std::string& attributes) const {
        folder_.Write("home/QUEUEDefinitions/" + name + ".xml", "<queues><queue " + attributes + "/></queues>");
    }

    // A complete request that can be queued as it stands; a test changes only the argument it is
    // about.
    QueueArguments Arguments(const std::string& queue) const {
        QueueArguments a;
        a.Queue = queue;
        a.Recipients = "ann@example.com";
        a.MessageFormat = "text";
        a.Subject = "Report";
        a.FromAddress = "reports@example.com";
        a.SqlServer = "main";
        a.ExceptionMode = "DEFAULT";
        return a;
    }

    // Queues at `now`; the batch IDs the starter was asked for are kept.
    void Queue(const QueueArguments& a, LocalTime now, const std::string& guid = kGuid) {
        // Opens a new store for each call, so what a later call finds has come from Queue.xml and
        // not from memory.
        FileQueueStore store = InstallationQueue(InstallFolder(home_));
        QueueItem(InstallFolder(home_), store, a, guid,
                  [this](const std::string& id, LocalTime) { started_.push_back(id); }, [now] { return now; });
    }

    pugi::xml_document QueueFile() const {
        pugi::xml_document document;
        LoadQueue(home_ / "Queue.xml", document);
        return document;
    }

    static constexpr const char* kGuid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    TempFolder folder_;
    std::filesystem::path home_;
    std::vector<std::string> started_;
};

// A date alone means midnight, and a time alone means that time on the day of now: "17:45" gives
// 15 December, 17:45. The form of a batch ID, "2026-12-16 20-30", is read as well. A bare number,
// a month 13, 30 February and hour 25 give no time, so the caller can go on to treat such text as
// a name.
TEST(QueueTimeTest, QueueArgumentsThatAreTimes) {
    const LocalTime now = On(15, 9, 0);
    const struct {
        const char* Text;
        std::optional<LocalTime> Expected;
    } cases[] = {
        {"12/16/2026", LocalTime{local_days{year{2026} / December / 16}}},
        {"2026-12-16", LocalTime{local_days{year{2026} / December / 16}}},
        {"12/16/2026 8:30 PM", On(16, 20, 30)},
        {"2026-12-16 20:30", On(16, 20, 30)},
        {"2026-12-16T20:30:15", On(16, 20, 30) + seconds{15}},
        {"8:00 AM", On(15, 8, 0)},
        {"17:45", On(15, 17, 45)},
        {"2026-12-16 20-30", On(16, 20, 30)},
        {"Daily", std::nullopt},
        {"8", std::nullopt},
        {"13/1/2026", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"12/16/2026 25:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseQueueTime(c.Text, now), c.Expected) << c.Text;
}

// With the clock at 10:00 on Tuesday the 15th, Daily's 8:00 has passed, so its mail goes to the
// 16th. Tuesdays ran at midnight that same day, so the next run is the 22nd. Ended stopped on the
// 14th and has no run left. A time must lie after now: 9:00 at 9:00 is already refused. Text that
// is neither a time nor a known queue becomes the batch name itself.
TEST_F(QueueItemTest, WhereTheQueueArgumentPutsTheMail) {
    WriteQueue("Daily", R"(title="Daily digest" body="Your reports" frequency="daily" occurstype="once" occursonce="8:00 AM")");
    WriteQueue("Ended", R"(frequency="daily" occurstype="once" occursonce="8:00 AM" hasenddate="1" enddate="12/14/2026")");
    WriteQueue("Tuesdays", R"(frequency="weekly" days="tuesday" occurstype="once" occursonce="12:00 AM")");
    const struct {
        const char* Name;
        std::string Queue;
        LocalTime Now;
        std::string Batch;  // empty: the queueing fails with Error
        std::int32_t Error;
    } cases[] = {
        {"a time later today", "8:00 AM", On(15, 7, 0), "2026-12-15 08-00", 0},
        {"a time already past", "8:00 AM", On(15, 9, 0), "", kErrorScheduleInPast},
        {"now itself", "12/15/2026 9:00 AM", On(15, 9, 0), "", kErrorScheduleInPast},
        {"a known queue", "Daily", On(15, 10, 0), "2026-12-16 08-00", 0},
        {"a queue whose end date passed", "Ended", On(15, 10, 0), "", kErrorQueueNotScheduled},
        {"a weekly queue at midnight, on its day", "Tuesdays", On(15, 10, 0), "2026-12-22 00-00", 0},
        {"a batch ID to come", "2026-12-16 08-00", On(15, 10, 0), "2026-12-16 08-00", 0},
        {"a batch ID long past", "2020-01-01 00-00", On(15, 10, 0), "", kErrorScheduleInPast},
        {"neither a time nor a queue", "month end", On(15, 10, 0), "month end", 0},
        {"a name that is no file name", "../Queue", On(15, 10, 0), "../Queue", 0},
    };
    for (const auto& c : cases) {
        // The cases share one folder, so the queue file and the recorded starts are reset before
        // each.
        folder_.Write("home/Queue.xml", kEmptyQueue);
        started_.clear();
        if (c.Batch.empty()) {
            try {
                Queue(Arguments(c.Queue), c.Now);
                ADD_FAILURE() << c.Name << ": queued";
            } catch (const PelloraError& e) {
                EXPECT_EQ(e.Number(), c.Error) << c.Name;
            }
            // A refused request must leave the file as it was, with no empty batch or half-written
            // task in it.
            EXPECT_EQ(ReadFile(home_ / "Queue.xml"), kEmptyQueue) << c.Name;
            continue;
        }
        Queue(Arguments(c.Queue), c.Now);
        const pugi::xml_document queue = QueueFile();
        const pugi::xml_node batch = queue.child("queue").child("batch");
        EXPECT_EQ(std::string(batch.attribute("runat").value()), c.Batch) << c.Name;
        // A batch whose ID is a time must have been handed to the starter exactly once. "month
        // end" and "../Queue" carry no time, so the starter must not be called for them.
        const bool scheduled = ParseBatchId(c.Batch).has_value();
        EXPECT_EQ(started_, scheduled ? std::vector<std::string>{c.Batch} : std::vector<std::string>{}) << c.Name;
    }
}

// The caller's expression names a node of the definition by XPath and gives its new value after
// the equals sign. Only the title is changed, so the body must still come from the definition
// file.
TEST_F(QueueItemTest, TheQueuesDefinitionGivesTitleAndBodyAndCallerExpressionsChangeIt) {
    WriteQueue("Daily", R"(title="Daily digest" body="Your reports" frequency="daily" occurstype="once" occursonce="8:00 AM")");
    QueueArguments a = Arguments("Daily");
    a.QueueDefinition = "//queue/@title=Evening digest";
    Queue(a, On(15, 10, 0));
    const pugi::xml_document queue = QueueFile();
    const pugi::xml_node task = queue.child("queue").child("batch").child("task");
    EXPECT_STREQ(task.attribute("title").value(), "Evening digest");
    EXPECT_STREQ(task.attribute("body").value(), "Your reports");
}

TEST_F(QueueItemTest, EachRecipientGetsAUnitOfTheOneRequestInOneWrite) {
    QueueArguments a = Arguments("nightly");
    a.Recipients = "ann@example.com;;bob@example.com;";
    Queue(a, On(15, 10, 0));
    const pugi::xml_document queue = QueueFile();
    std::vector<std::string> recipients;
    for (const pugi::xml_node task : queue.child("queue").child("batch").children("task")) {
        recipients.push_back(task.attribute("recipient").value());
        EXPECT_STREQ(task.child("unit").attribute("guid").value(), kGuid);
    }
    EXPECT_EQ(recipients, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));

    // Only blanks and a separator: once blanks are trimmed and empty entries dropped, no recipient
    // is left, which is an error and not a silent success.
    a.Recipients = " ; ";
    try {
        Queue(a, On(15, 10, 0));
        ADD_FAILURE() << "queued for no one";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorNothingToQueue);
    }
}

// The clock stands at 6:30, so the queues run later the same day: Early and AlsoEarly at 8:00,
// Late at 18:00, Reports and Off at 7:00. The earliest queue that applies wins, and a tie goes to
// the one listed first.
TEST_F(QueueItemTest, TheDefaultQueueThatRunsFirstWins) {
    WriteQueue("Early", R"(frequency="daily" occurstype="once" occursonce="8:00 AM" queuebydefault="all")");
    WriteQueue("Late", R"(frequency="daily" occurstype="once" occursonce="6:00 PM" queuebydefault="all")");
    WriteQueue("AlsoEarly", R"(frequency="daily" occurstype="once" occursonce="8:00 AM" queuebydefault="all")");
    WriteQueue("Off", R"(frequency="daily" occurstype="once" occursonce="7:00 AM" queuebydefault="none")");
    // "###" separates two conditions, and one match is enough: the details built below have no
    // recipients, yet "Report for May" passes by its subject. The caret ties the match to the
    // start, so "Weekly report" fails.
    WriteQueue("Reports", R"(frequency="daily" occurstype="once" occursonce="7:00 AM" queuebydefault="filter" queuebydefaultfilter="Recipients=nobody###Subject=^report")");
    const struct {
        const char* Name;
        std::string Queues;
        std::string Subject;
        std::optional<std::string> Chosen;
    } cases[] = {
        {"the earlier of two", "Late,Early", "x", "Early"},
        {"equal times: the first listed", "AlsoEarly, Early", "x", "AlsoEarly"},
        {"a queue that does not apply", "Off", "x", std::nullopt},
        {"no queues", "", "x", std::nullopt},
        {"the filter, any letter case", "Late,Reports", "Report for May", "Reports"},
        {"the filter, anchored", "Reports", "Weekly report", std::nullopt},
    };
    for (const auto& c : cases) {
        // Counts the calls of the lambda that supplies the details. They should be asked for only
        // when a queue with a filter is in the list, as the last check of the loop confirms.
        int detailsBuilt = 0;
        pugi::xml_document details;
        pugi::xml_node element = details.append_child("details");
        element.append_attribute("subject") = c.Subject.c_str();
        std::string step;
        const std::optional<std::string> chosen = ChooseDefaultQueue(
            InstallFolder(home_), c.Queues, [&] { ++detailsBuilt; return element; }, step,
            [] { return On(15, 6, 30); });
        EXPECT_EQ(chosen, c.Chosen) << c.Name;
        // step is an output that tells how far the choice got. It stays empty when there is no
        // queue to look at.
        EXPECT_EQ(step, c.Queues.empty() ? "" : "Queue Loop") << c.Name;
        EXPECT_EQ(detailsBuilt > 0, c.Queues.find("Reports") != std::string::npos) << c.Name;
    }
}

}  // namespace
}  // namespace pellora::test
