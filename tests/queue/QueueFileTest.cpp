// Adding units to Queue.xml, the message details file, and reading the GUIDs
// that queued units name.
#include "common/Error.h"
#include "common/InstallFolder.h"
#include "queue/QueueTestSupport.h"
#include "server/format/FormatErrors.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/QueueErrors.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder with a fresh empty Queue.xml and a file store opened on it, so
// nothing queued by one test is seen by the next.
class QueueFileTest : public ::testing::Test {
protected:
    // home_ and store_ are built by the initialisers, before Queue.xml exists. The constructor
    // body then writes the file, ahead of any test body.
    QueueFileTest() : home_(folder_.Path()), store_(InstallationQueue(home_)) {
        queueFile_ = folder_.Write("Queue.xml", kEmptyQueue);
    }

    // Passes FixedNow as the clock, so dates written to the queue are the same on every run.
    // Without a starter argument an empty one is handed on, which suits units whose batch has a
    // name instead of a run time.
    void Schedule(const QueuedUnit& unit, const BatchStarter& starter = {}) {
        ScheduleTask(store_, unit, starter, FixedNow);
    }

    // The order of these members matters. home_ is built from folder_ and store_ from home_, and
    // C++ initialises members in the order declared. They are destroyed in reverse, so the folder
    // outlives the store that works in it.
    TempFolder folder_;
    InstallFolder home_;
    FileQueueStore store_;
    fs::path queueFile_;
};

// The rules by which units join batches and tasks, on both stores: Queue.xml,
// and the shared store in a fresh database of the test run's cluster.
enum class Store { File, Postgres };

// Runs each TEST_P once per store. The tests see only the QueueStore interface through store_, and
// Schedule, Load and Empty hide the differences between the two stores.
class QueueStoresTest : public ::testing::TestWithParam<Store> {
protected:
    // Prepares the folder first and opens the store last. When the server is not configured,
    // GTEST_SKIP returns from here with database_ empty and store_ null; the test body does not
    // run then, but TearDown still does.
    void SetUp() override {
        folder_.Write("Queue.xml", kEmptyQueue);
        if (GetParam() == Store::Postgres) {
            server_ = PostgresServer::FromEnvironment();
            if (!server_) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
            database_ = UniqueName("queue_rules");
            server_->Run("CREATE DATABASE " + database_);
            // OpenQueueStore is given nothing but the installation folder, so this setting is what
            // points it at the new database. It has to be written before the store is opened.
            folder_.Write("Pellora.ini", "[ADMIN:Pellora]\r\nQueueStore=host=" + server_->Host + " port=" +
                                             server_->Port + " user=" + server_->User + " dbname=" + database_ +
                                             "\r\n");
        }
        store_ = OpenQueueStore(home_);
    }
    // After a skipped SetUp there is neither a server nor a database name, hence both checks.
    // store_ is destroyed only after TearDown and may still hold a connection, which would make a
    // plain DROP DATABASE fail; FORCE ends such connections.
    void TearDown() override {
        if (server_ && !database_.empty()) server_->Run("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }

    // The shared store takes the request's details along: they must be there.
    void Schedule(const QueuedUnit& unit, const BatchStarter& starter = {}) {
        // The file is written once per GUID. Two units of one request, such as those for ann and
        // bob below, share the details saved for the first, and a later case that reuses a GUID
        // finds its file already there.
        if (!fs::exists(folder_.Path() / "Temp" / unit.Guid / "message.xml")) {
            MessageDetails details;
            details.Subject = unit.Subject;
            SaveMessageDetails(home_, unit.Guid, details);
        }
        ScheduleTask(*store_, unit, starter, FixedNow);
    }

    // Reads either store through the XML text that Snapshot returns, so the checks need not know
    // which store is behind it. ASSERT_TRUE ends only this helper: after a failed parse the
    // calling test goes on with what was loaded.
    void Load(pugi::xml_document& queue) const {
        const std::string text = store_->Snapshot();
        ASSERT_TRUE(queue.load_buffer(text.data(), text.size()));
    }

    // Clears the store between the cases of one test, which share a single fixture. A batch left
    // over from the case before would break the check for exactly one batch.
    void Empty() {
        if (GetParam() == Store::Postgres) {
            store_->Snapshot();  // the tables, made on first use
            server_->Run("DELETE FROM pellora_queue.batch", database_);
        } else {
            folder_.Write("Queue.xml", kEmptyQueue);
        }
    }

    // home_ takes its path from folder_, so folder_ must be declared first. store_ comes last and
    // is therefore destroyed first, while its folder still exists.
    TempFolder folder_;
    InstallFolder home_{folder_.Path()};
    std::optional<PostgresServer> server_;
    std::string database_;
    std::unique_ptr<QueueStore> store_;
};

// Supplies the last part of the test's name, as in Stores/QueueStoresTest.SomeTest/File.
// GoogleTest accepts only letters, digits and underscores here.
std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::File ? "File" : "Postgres";
}

// What one task element should hold, in the form the queue writes it: Copies is the joined
// attribute text, and UnitGuids follows the order of the unit elements.
struct ExpectedTask {
    std::string Recipient;
    std::string From;
    std::string Format;
    std::string Copies;
    std::vector<std::string> UnitGuids;
};

// Units are scheduled in the order given, and Tasks lists the results in document order. Both
// orders count, since the test compares by index.
struct TaskCase {
    const char* Name;
    std::vector<QueuedUnit> Units;
    std::vector<ExpectedTask> Tasks;
};

// Takes the unit by value, so the caller's unit stays as it was and the changed copy is returned.
QueuedUnit With(QueuedUnit unit, const std::string& guid, const std::string& format, const std::string& copies) {
    unit.Guid = guid;
    unit.MessageFormat = format;
    unit.CopyRecipients = copies;
    return unit;
}

// Two GUIDs stand for two separate requests. Where a case uses kFirst twice, both units belong to
// the same request.
const std::string kFirst = "{11111111-1111-1111-1111-111111111111}";
const std::string kSecond = "{22222222-2222-2222-2222-222222222222}";

TEST_P(QueueStoresTest, UnitsGoToTheTaskOfTheirRecipientTitleAndSender) {
    const std::vector<TaskCase> cases = {
        {"two requests, one task",
         {With(Unit("ann@example.com"), kFirst, "text", "c1@example.com"),
          With(Unit("ann@example.com"), kSecond, "text", "c2@example.com")},
         {{"ann@example.com", "sender@example.com", "text", "c1@example.com;c2@example.com", {kFirst, kSecond}}}},
        {"another sender, a second task",
         {With(Unit("ann@example.com"), kFirst, "text", ""),
          With(Unit("ann@example.com", "other@example.com"), kSecond, "text", "")},
         {{"ann@example.com", "sender@example.com", "text", "", {kFirst}},
          {"ann@example.com", "other@example.com", "text", "", {kSecond}}}},
        {"an apostrophe in the address",
         {With(Unit("o'brien@example.com"), kFirst, "text", "x@example.com"),
          With(Unit("o'brien@example.com"), kSecond, "text", "")},
         {{"o'brien@example.com", "sender@example.com", "text", "x@example.com;", {kFirst, kSecond}}}},
        {"text then html",
         {With(Unit("ann@example.com"), kFirst, "TEXT", ""), With(Unit("ann@example.com"), kSecond, "HTML", "")},
         {{"ann@example.com", "sender@example.com", "html", "", {kFirst, kSecond}}}},
        {"html then text",
         {With(Unit("ann@example.com"), kFirst, "HTML", ""), With(Unit("ann@example.com"), kSecond, "TEXT", "")},
         {{"ann@example.com", "sender@example.com", "html", "", {kFirst, kSecond}}}},
        {"two recipients of one request",
         {With(Unit("ann@example.com"), kFirst, "text", ""), With(Unit("bob@example.com"), kFirst, "text", "")},
         {{"ann@example.com", "sender@example.com", "text", "", {kFirst}},
          {"bob@example.com", "sender@example.com", "text", "", {kFirst}}}},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Empty();
        for (const QueuedUnit& unit : c.Units) Schedule(unit);

        pugi::xml_document queue;
        Load(queue);
        const auto batches = queue.document_element().children("batch");
        // The units in these cases all keep the batch name "nightly" from Unit, so they must meet
        // in one batch even when they form two tasks. The check is fatal because the next line
        // dereferences the first batch.
        ASSERT_EQ(std::distance(batches.begin(), batches.end()), 1);
        const pugi::xml_node batch = *batches.begin();
        EXPECT_STREQ(batch.attribute("runat").value(), "nightly");
        std::vector<ExpectedTask> found;
        for (const pugi::xml_node task : batch.children("task")) {
            ExpectedTask seen{task.attribute("recipient").value(), task.attribute("fromaddress").value(),
                              task.attribute("format").value(), task.attribute("copyrecipients").value(), {}};
            // Collects GUIDs in document order, so the comparison below also proves that a later
            // unit is added after the earlier ones.
            for (const pugi::xml_node unit : task.children("unit")) seen.UnitGuids.push_back(unit.attribute("guid").value());
            found.push_back(seen);
        }
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(found.size(), c.Tasks.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].Recipient, c.Tasks[i].Recipient);
            EXPECT_EQ(found[i].From, c.Tasks[i].From);
            EXPECT_EQ(found[i].Format, c.Tasks[i].Format);
            EXPECT_EQ(found[i].Copies, c.Tasks[i].Copies);
            EXPECT_EQ(found[i].UnitGuids, c.Tasks[i].UnitGuids);
        }
    }
}

// Schedules the same unit twice for 18:05 on 14 March 2005. The run time gives the batch ID
// "2005-03-14 18-05" and the readable date "3/14/2005 6:05:00 PM". The starter is called by each
// of the two Schedule calls with the same ID, so started holds that ID twice.
TEST_P(QueueStoresTest, ScheduledBatchIsNamedByItsRunTimeAndStartedOnce) {
    using namespace std::chrono;
    const LocalTime runTime = local_days{year{2005} / March / 14} + hours{18} + minutes{5};
    std::vector<std::string> started;
    // Records only the batch ID. The run time passed beside it is ignored, as the ID already
    // spells it out to the minute.
    const BatchStarter starter = [&](const std::string& id, LocalTime) { started.push_back(id); };
    QueuedUnit unit = Unit("ann@example.com");
    unit.Run = BatchRun::At(runTime);
    Schedule(unit, starter);
    unit.Body = "a later body";
    Schedule(unit, starter);

    pugi::xml_document queue;
    Load(queue);
    const pugi::xml_node batch = queue.document_element().child("batch");
    EXPECT_STREQ(batch.attribute("runat").value(), "2005-03-14 18-05");
    EXPECT_STREQ(batch.attribute("runatdate").value(), "3/14/2005 6:05:00 PM");
    const pugi::xml_node task = batch.child("task");
    // The task keeps the body of the unit that created it; "a later body" from the second call
    // does not replace it.
    EXPECT_STREQ(task.attribute("body").value(), "Your results");
    // A unit's date is the moment it was queued, taken from the fixed clock, and not the run time
    // of its batch.
    EXPECT_STREQ(task.child("unit").attribute("date").value(), "3/14/2005 8:30:15 AM");
    EXPECT_EQ(started, (std::vector<std::string>{"2005-03-14 18-05", "2005-03-14 18-05"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, QueueStoresTest, ::testing::Values(Store::File, Store::Postgres), StoreName);

// Provokes failures at different stages: a queue that cannot be used as it is, and a starter that
// throws. Each must surface as the same error number and source, with the queue file's bytes
// unchanged.
TEST_F(QueueFileTest, AFailureLeavesTheQueueFileAsItWas) {
    struct Case {
        const char* Name;
        std::string Text;
        // True only for the case whose queue is sound, so that the exception thrown by the starter
        // is the one reason for the failure.
        bool StarterFails;
    };
    const std::vector<Case> cases = {
        {"no root element", "<?xml version=\"1.0\"?>\n", false},
        {"not XML", "<queue><batch", false},
        {"starter refuses", kEmptyQueue, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        folder_.Write("Queue.xml", c.Text);
        QueuedUnit unit = Unit("ann@example.com");
        // The batch needs a run time here: a starter is asked for scheduled batches, and Unit's
        // default named batch would give it no reason to throw.
        unit.Run = BatchRun::At(FixedNow());
        const BatchStarter starter = [&](const std::string&, LocalTime) {
            if (c.StarterFails) throw PelloraError(5, "scheduler", "account refused");
        };
        try {
            Schedule(unit, starter);
            ADD_FAILURE() << "queued";
        } catch (const PelloraError& e) {
            // The scheduler's own number 5 and source "scheduler" must not reach the caller. Only
            // its description comes through unchanged, which is checked below for the starter
            // case.
            EXPECT_EQ(e.Number(), kErrorScheduleTask);
            EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, ScheduleTask");
            if (c.StarterFails) {
                EXPECT_EQ(e.Description(), "account refused");
            }
        }
        // Compares the whole text, so even a rewrite with equal meaning but other bytes would
        // fail. The next check makes sure that no ".new" file stays beside the queue.
        EXPECT_EQ(ReadFile(queueFile_), c.Text);
        EXPECT_FALSE(fs::exists(queueFile_.string() + ".new"));
    }
}

// XML 1.0 cannot hold these even as references: written raw, the file
// would no longer parse, and every batch in it would be lost.
struct UnstorableCase {
    // Field is the name expected in the error text. The two member pointers below select the
    // matching field in QueuedUnit and in MessageDetails, which lets one table serve both tests.
    const char* Field;
    std::string QueuedUnit::*UnitField;
    std::string MessageDetails::*DetailsField;
    std::string Text;
    std::string Found;  // how the error describes the character
};

// Positions count characters from 1, not bytes. In the text ending in \x0c each é takes two bytes,
// so the form feed is the 10th byte but the 8th character. U+FFFF is well-formed UTF-8 that XML
// still excludes, while the lone byte 0xE9 is not UTF-8 at all. The text with a NUL is built with
// an explicit length, since a plain literal would end at the NUL.
const std::vector<UnstorableCase> kUnstorable = {
    {"Subject", &QueuedUnit::Subject, &MessageDetails::Subject, "Report\x01", "U+0001 at character 7"},
    {"Recipients", &QueuedUnit::Recipient, &MessageDetails::Recipients, "ann\x1b@example.com",
     "U+001B at character 4"},
    {"CopyRecipients", &QueuedUnit::CopyRecipients, &MessageDetails::CopyRecipients, std::string("a\0b", 3),
     "U+0000 at character 2"},
    {"Subject", &QueuedUnit::Subject, &MessageDetails::Subject, "R\xc3\xa9sum\xc3\xa9 \x0c",
     "U+000C at character 8"},
    {"Subject", &QueuedUnit::Subject, &MessageDetails::Subject, "Report \xef\xbf\xbf", "U+FFFF at character 8"},
    {"Subject", &QueuedUnit::Subject, &MessageDetails::Subject, "R\xc3\xa9sum\xe9",
     "the byte 0xE9, which is not UTF-8, at character 6"},
};

// Puts each bad text into one field of an otherwise valid unit, so the field named in the error
// can only come from that text. The refusal must happen before anything is written.
TEST_F(QueueFileTest, ATextTheQueueFileCannotKeepIsRefusedByName) {
    for (const UnstorableCase& c : kUnstorable) {
        SCOPED_TRACE(c.Text);
        QueuedUnit unit = Unit("ann@example.com");
        unit.*c.UnitField = c.Text;
        try {
            Schedule(unit);
            ADD_FAILURE() << "queued";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorUnstorableText);
            EXPECT_EQ(e.Description(), std::string(c.Field) + " holds a character that the queue file cannot keep (" +
                                           c.Found + "); the mail was not queued.");
        }
        EXPECT_EQ(ReadFile(queueFile_), kEmptyQueue);
    }
    // Tab, line feed and carriage return are XML's own and are kept.
    QueuedUnit unit = Unit("ann@example.com");
    unit.Subject = "a\tb\r\nc";
    Schedule(unit);
    pugi::xml_document read;
    LoadQueue(queueFile_, read);
    // An XML parser turns a raw tab or line break inside an attribute into a space. Getting the
    // same text back therefore shows that these characters were written as character references.
    EXPECT_EQ(read.child("queue").child("batch").child("task").child("unit").attribute("subject").value(),
              std::string("a\tb\r\nc"));
}

// Runs the same table against message.xml. The message names another file than the queue's refusal
// does, but the field, the character and its position are reported alike.
TEST_F(QueueFileTest, MessageDetailsWithATextTheFileCannotKeepAreRefusedByName) {
    for (const UnstorableCase& c : kUnstorable) {
        SCOPED_TRACE(c.Text);
        MessageDetails details;
        details.*c.DetailsField = c.Text;
        try {
            SaveMessageDetails(home_, kFirst, details);
            ADD_FAILURE() << "saved";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorUnstorableText);
            EXPECT_EQ(e.Description(), std::string(c.Field) +
                                           " holds a character that the queued message's details file cannot keep (" +
                                           c.Found + "); the mail was not queued.");
        }
        // The GUID is the same for each case, so a file left behind by any refusal would be found
        // here.
        EXPECT_FALSE(fs::exists(folder_.Path() / "Temp" / kFirst / "message.xml"));
    }
}

// The delivery reads the details from message.xml: an attachment kept under
// that name would be replaced by them.
TEST_F(QueueFileTest, AnAttachmentThatIsTheDetailsFileIsRefused) {
    const fs::path folder = folder_.Path() / "Temp" / kFirst;
    const fs::path attachment = folder_.Write("Temp/" + kFirst + "/message.xml", "name,total\r\n");
    // Two spellings of one file: the plain path and one with a "." step inside. Comparing the
    // texts of the paths would miss the second.
    for (const std::string& named : {attachment.string(), (folder / "." / "message.xml").string()}) {
        SCOPED_TRACE(named);
        MessageDetails details;
        // The clashing path stands second in the list, so a check of only the first attachment
        // would not be enough.
        details.Attachments = "/data/other.csv;" + named;
        try {
            SaveMessageDetails(home_, kFirst, details);
            ADD_FAILURE() << "saved";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorDetailsNameTaken);
            // The error must quote the path as the caller spelled it, including the "." step.
            EXPECT_NE(e.Description().find(named), std::string::npos) << e.Description();
        }
        EXPECT_EQ(ReadFile(attachment), "name,total\r\n");
    }
    // The same name in another folder is another file.
    MessageDetails details;
    details.Attachments = (folder_.Path() / "message.xml").string();
    SaveMessageDetails(home_, kSecond, details);
    EXPECT_TRUE(fs::exists(folder_.Path() / "Temp" / kSecond / "message.xml"));
}

// Pads the file with 4096 spaces before the first write and 300 before the second. Both units must
// still be found, so blanks after the root element neither stop the reading nor hide what was
// queued.
TEST_F(QueueFileTest, TrailingSpacesAreReadBack) {
    folder_.Write("Queue.xml", std::string(kEmptyQueue) + std::string(4096, ' '));
    Schedule(With(Unit("ann@example.com"), kFirst, "text", ""));
    folder_.Write("Queue.xml", ReadFile(queueFile_) + std::string(300, ' '));
    Schedule(With(Unit("ann@example.com"), kSecond, "text", ""));
    EXPECT_EQ(QueuedRequestGuids(store_), (std::set<std::string>{kFirst, kSecond}));
}

// A missing file means that nothing is queued and gives an empty set. A file that does not parse
// must throw instead, since an empty answer would claim that no request is waiting.
TEST_F(QueueFileTest, QueuedGuidsOfAMissingOrBrokenQueue) {
    fs::remove(queueFile_);
    EXPECT_TRUE(QueuedRequestGuids(store_).empty());
    folder_.Write("Queue.xml", "<queue><batch");
    try {
        QueuedRequestGuids(store_);
        ADD_FAILURE() << "a broken queue read as empty";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorQueueUnreadable);
    }
}

// Covers the content of message.xml, the document returned by the save, and the permissions of the
// file on disk.
TEST_F(QueueFileTest, MessageDetailsAreWrittenOwnerOnly) {
    MessageDetails details;
    details.Recipients = "ann@example.com;bob@example.com";
    details.Subject = "Résumé & \"totals\"";
    details.Message = "line one\r\nline <two>";
    // The empty third entry is left out when the list is joined, so the attribute below ends
    // without a semicolon.
    details.InlineImages = {"/home/Temp/Images/a.png", "/home/Temp/Images/b.gif", ""};
    details.ZipAttachments = true;
    details.Importance = 3;
    // The result holds the same document that went to disk, so a caller can use it without reading
    // the file again.
    const auto written = SaveMessageDetails(home_, kFirst, details);

    const fs::path file = folder_.Path() / "Temp" / kFirst / "message.xml";
    pugi::xml_document read;
    LoadQueue(file, read);
    const pugi::xml_node node = read.child("message").child("details");
    EXPECT_STREQ(node.attribute("subject").value(), "Résumé & \"totals\"");
    EXPECT_STREQ(node.attribute("message").value(), "line one\r\nline <two>");
    EXPECT_STREQ(node.attribute("inlineimages").value(), "/home/Temp/Images/a.png;/home/Temp/Images/b.gif");
    EXPECT_STREQ(node.attribute("zipattachments").value(), "true");
    EXPECT_STREQ(node.attribute("importance").value(), "3");
    std::vector<std::string> names;
    for (const pugi::xml_attribute attribute : node.attributes()) names.push_back(attribute.name());
    // Pins the number of attributes and the first and last in their written order. A new field in
    // the details has to be reflected here.
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(names.front(), "recipients");
    EXPECT_EQ(names.back(), "replyto");
    EXPECT_STREQ(written->child("message").child("details").attribute("recipients").value(), details.Recipients.c_str());

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

// Joined to the Temp folder, this name would lead to "elsewhere" beside Temp. It must be refused
// as no GUID, before any folder is made.
TEST_F(QueueFileTest, MessageDetailsRefuseAFolderNameThatIsNoGuid) {
    try {
        SaveMessageDetails(home_, "../elsewhere", MessageDetails{});
        ADD_FAILURE() << "saved";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorBadGuid);
    }
    EXPECT_FALSE(fs::exists(folder_.Path() / "elsewhere"));
}

}  // namespace
}  // namespace pellora::test
