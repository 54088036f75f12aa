// What the queue promises a DBA: a digest goes out once however often a
// delivery is killed, one unsendable unit fails only its own task, a request
// that could not be sent is refused when it is queued, readers never wait
// for a delivery, failures that may pass are tried again, and each digest
// leaves its line in the history. Real SMTP servers on loopback, the real
// pellora program.
#include "QueueStoreKinds.h"
#include "RequestTestSupport.h"

#include "server/format/FormatErrors.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"
#include "runner/QueueRunner.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <map>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

class QueuePromisesTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { PELLORA_USE_QUEUE_STORE(store, install); }

    void WriteSettings(const std::string& admin, const std::string& sections) const {
        install.Scratch().Write("home/Pellora.ini", "[ADMIN:Pellora]\r\nDebug=false\r\nScheduler=serve\r\n" +
                                                        install.AdminExtra() + admin + "\r\n" + sections);
    }

    void UseSmtp(const SmtpServer& server, const std::string& sqlExtra = {}) const {
        WriteSettings({}, SqlSection(sqlExtra, "Primary") + SmtpSection("Primary", server.Port()));
    }

    SendMailArguments Report(const std::string& recipient, const std::string& subject = "Sales") const {
        SendMailArguments a = Request("Body of " + subject);
        a.Recipients = recipient;
        a.Subject = subject;
        a.Queue = "nightly";
        return a;
    }

    void QueueTo(const std::string& recipient, const std::string& mode = "DEFAULT") const {
        SendMailArguments a = Report(recipient);
        a.ExceptionMode = mode;
        ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"}) << recipient;
    }

    ProgramRun Pellora(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--home", install.Home().string()});
        return RunPellora(args, fs::current_path(), output);
    }

    bool QueueParses() const {
        pugi::xml_document document;
        const std::string text = store.Text();
        return document.load_buffer(text.data(), text.size());
    }

    bool HasBatch() const { return bool(store.Document().child("queue").child("batch")); }

    pugi::xml_node Task(pugi::xml_document& document, std::size_t index) const {
        document.reset(store.Document());
        std::size_t i = 0;
        for (pugi::xml_node task : document.child("queue").child("batch").children("task"))
            if (i++ == index) return task;
        return {};
    }

    Queue QueueAt(LocalTime now) const {
        return Queue(InstallFolder(install.Home()), [now] { return now; });
    }

    RequestInstallation install;
    QueueStoreUnderTest store;
    TempFolder output;
};

// `pellora queue process` started in the background, killed when asked.
class Delivery {
public:
    explicit Delivery(const fs::path& home)
        : pid_(SpawnQuiet({PELLORA_EXECUTABLE, "--home", home.string(), "queue", "process", "nightly"})) {}
    ~Delivery() { Kill(); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool Ended() {
        if (pid_ >= 0 && HasEnded(pid_)) pid_ = -1;
        return pid_ < 0;
    }
    void Kill() {
        if (pid_ >= 0) KillNow(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

TEST_P(QueuePromisesTest, AKilledDeliveryResumesAndSendsEachDigestOnce) {
    SmtpServer server;
    // A shared store's task held by a killed run is taken again once its lease ends.
    WriteSettings(store.Shared() ? "QueueLeaseSeconds=5" : "", SqlSection({}, "Primary") + SmtpSection("Primary", server.Port()));
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) QueueTo("r" + std::to_string(i) + "@example.com");

    std::mt19937 random(20270103);
    int kills = 0;
    bool finished = false;
    while (kills < 30 && !finished) {
        // Killed at once, or once the server has taken the next digest: any
        // point of the run, the one between acceptance and mark among them.
        const int target = server.Accepted() + static_cast<int>(random() % 2);
        Delivery delivery(install.Home());
        while (server.Accepted() < target && !(finished = delivery.Ended()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (finished) break;
        delivery.Kill();
        ++kills;
        ASSERT_TRUE(QueueParses()) << "after kill " << kills;
    }
    EXPECT_EQ(kills, 30) << "the delivery ended before it was killed 30 times";
    const ProgramRun last = Pellora({"queue", "process", "nightly"});
    EXPECT_TRUE(last.ExitCode == 0 || last.Err.find("50002") != std::string::npos) << last.Err;
    // Tasks the killed runs held wait for their leases to end: run again until the batch is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (store.Shared() && HasBatch() && std::chrono::steady_clock::now() < deadline) {
        Pellora({"queue", "process", "nightly"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::map<std::string, int> byMessageId;
    for (const ReceivedMessage& message : server.Messages()) ++byMessageId[message.Message.Header("Message-ID").value_or("")];
    EXPECT_EQ(byMessageId.size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(byMessageId.count(""), 0u);
    int duplicates = 0;
    for (const auto& [id, count] : byMessageId) duplicates += count - 1;
    EXPECT_LE(duplicates, kills);
    RecordProperty("kills", kills);
    RecordProperty("duplicates", duplicates);
    std::set<std::string> recipients;
    for (const ReceivedMessage& message : server.Messages()) recipients.insert(message.Recipients.at(0));
    EXPECT_EQ(recipients.size(), static_cast<std::size_t>(kTasks));
    EXPECT_FALSE(HasBatch());
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// Refused for good in stop mode, the third task stops the batch there; the
// next run, once the refusal is lifted, sends only it, under the same
// Message-ID it had.
TEST_P(QueuePromisesTest, ARefusedTaskFailsAloneAndTheNextRunResumesThere) {
    SmtpServerOptions options;
    options.RefusedRecipients = {"cy@example.com"};
    SmtpServer refusing(options);
    UseSmtp(refusing);
    for (const char* recipient : {"ann@example.com", "bob@example.com", "cy@example.com"}) QueueTo(recipient);
    const PelloraError failure = FailureOf([&] { QueueAt(LocalNow()).ProcessQueue("nightly"); });
    EXPECT_EQ(failure.Number(), 50039);
    EXPECT_EQ(EnvelopeTo(refusing.Messages()), (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    pugi::xml_document document;
    const pugi::xml_node third = Task(document, 2);
    EXPECT_STREQ(third.attribute("errornumber").value(), "50039");
    EXPECT_STREQ(third.attribute("permanent").value(), "1");  // a 550: trying by itself cannot help
    EXPECT_FALSE(third.attribute("retryat"));

    SmtpServer lifted;
    UseSmtp(lifted);
    EXPECT_EQ(QueueAt(LocalNow()).ProcessQueue("nightly"), ResultList{"Queue processed"});
    ASSERT_EQ(lifted.Messages().size(), 1u);
    EXPECT_EQ(lifted.Messages()[0].Recipients, std::vector<std::string>{"cy@example.com"});
    EXPECT_EQ(lifted.Messages()[0].Message.Header("Message-ID").value_or("").rfind("<pellora.digest.", 0), 0u);
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// In "continue" mode a unit whose files are gone fails its own task; the
// others go, the batch keeps the failed task for queue show, retry and drop.
TEST_P(QueuePromisesTest, ContinueModeSendsTheOthersAndKeepsTheFailedTask) {
    SmtpServer server;
    UseSmtp(server);
    for (const char* recipient : {"ann@example.com", "bob@example.com", "cy@example.com"})
        QueueTo(recipient, "continue");
    pugi::xml_document before;
    const std::string guid = Task(before, 1).child("unit").attribute("guid").value();
    // Each recipient of a request has its own task; the second request's details go.
    store.LoseDetails(guid);

    const std::vector<std::string> rows = QueueAt(LocalNow()).ProcessQueue("nightly");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("Error emailing the digest to bob@example.com. Cannot find file ", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1], "Queue processed with errors");
    EXPECT_EQ(EnvelopeTo(server.Messages()), (std::vector<std::string>{"ann@example.com", "cy@example.com"}));

    const ProgramRun shown = Pellora({"queue", "show", "nightly", "--json"});
    ASSERT_EQ(shown.ExitCode, 0) << shown.Err;
    const nlohmann::json batch = nlohmann::json::parse(shown.Out);
    EXPECT_EQ(batch.at("job"), "serve");
    ASSERT_EQ(batch.at("tasks").size(), 3u);
    EXPECT_EQ(batch["tasks"][0].at("state"), "sent");
    EXPECT_EQ(batch["tasks"][1].at("state"), "failed");
    EXPECT_EQ(batch["tasks"][1]["failure"].at("number"), kErrorDetailsMissing);
    EXPECT_EQ(batch["tasks"][1]["failure"].at("permanent"), true);
    EXPECT_EQ(batch["tasks"][1]["unit_list"][0].at("details_present"), false);
    EXPECT_EQ(batch["tasks"][2]["unit_list"][0].at("subject"), "Sales");
    EXPECT_GT(batch["tasks"][2]["unit_list"][0].at("bytes").get<int>(), 0);
    const ProgramRun plain = Pellora({"queue", "show", "nightly"});
    EXPECT_NE(plain.Out.find("task 2: to bob@example.com"), std::string::npos) << plain.Out;
    EXPECT_NE(plain.Out.find("(error 50704, attempt 1)"), std::string::npos) << plain.Out;

    // A retry sends the failed task alone; it still cannot be sent.
    const ProgramRun retried = Pellora({"queue", "retry", "nightly"});
    EXPECT_EQ(retried.ExitCode, 0) << retried.Err;
    EXPECT_NE(retried.Out.find("Queue processed with errors"), std::string::npos) << retried.Out;
    EXPECT_EQ(server.Messages().size(), 2u);

    // Dropped, it was the last unsent task: the batch and its files go.
    EXPECT_NE(Pellora({"queue", "drop", "nightly", "--task", "9"}).Err.find("has 3 tasks, so no task 9"),
              std::string::npos);
    const ProgramRun dropped = Pellora({"queue", "drop", "nightly", "--task", "2"});
    EXPECT_EQ(dropped.ExitCode, 0) << dropped.Err;
    EXPECT_EQ(dropped.Out, "Task dropped\n");
    EXPECT_FALSE(HasBatch());
    EXPECT_TRUE(install.TempLeftovers().empty());
    EXPECT_NE(Pellora({"queue", "retry", "nightly"}).Err.find("50002"), std::string::npos);
}

// What would fail sent at once fails when it is queued, with the same error,
// instead of stopping a batch at delivery for everyone in it.
TEST_P(QueuePromisesTest, WhatCouldNotBeSentIsRefusedWhenQueued) {
    SmtpServer server;
    UseSmtp(server);
    struct Case {
        std::string Name;
        std::function<void(SendMailArguments&)> Spoil;
    };
    const Case cases[] = {
        {"a line break in an address", [](SendMailArguments& a) { a.Recipients = "ann@example.com\r\nBcc: x@y.example"; }},
        {"a bad From", [](SendMailArguments& a) { a.FromAddress = "not an address"; }},
        {"a bad Reply-To", [](SendMailArguments& a) { a.ReplyTo = "reply to me"; }},
        {"a subject with CR LF", [](SendMailArguments& a) { a.Subject = "Hi\r\nBcc: x@y.example"; }},
        {"importance 3", [](SendMailArguments& a) { a.Importance = 3; }},
        {"a bad copy address", [](SendMailArguments& a) { a.CopyRecipients = "copy me"; }},
        {"a bad To", [](SendMailArguments& a) { a.Recipients = "ann@example.com;bad address"; }},
    };
    for (const Case& c : cases) {
        SendMailArguments a = Report("ann@example.com");
        c.Spoil(a);
        SendMailArguments now = a;
        now.Queue.clear();
        const PelloraError atOnce = FailureOf([&] { install.Send(now); });
        const PelloraError queued = FailureOf([&] { install.Send(a); });
        EXPECT_EQ(queued.Number(), atOnce.Number()) << c.Name;
        EXPECT_EQ(queued.Description(), atOnce.Description()) << c.Name;
        EXPECT_TRUE(queued.Source().ends_with(", t:Check Queued Mail")) << c.Name << ": " << queued.Source();
    }
    // A queue definition's title is the digest's subject: it is checked too.
    install.Scratch().Write("home/QUEUEDefinitions/broken.xml",
                            R"(<queues><queue title="Daily&#13;&#10;Bcc: x@y.example" frequency="daily" )"
                            R"(occurstype="once" occursonce="11:59 PM"/></queues>)");
    SendMailArguments titled = Report("ann@example.com");
    titled.QueueDefinition = "broken";
    EXPECT_EQ(FailureOf([&] { install.Send(titled); }).Number(), 50033);
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(store.Text().find("<unit"), std::string::npos);
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// A run killed after the last digest went, before the batch left the file:
// the next run finishes the batch (its folders may be gone already) instead
// of sending every digest again, or failing for the missing files.
TEST_P(QueuePromisesTest, ABatchWhoseDigestsAllWentIsFinishedByTheNextRun) {
    SmtpServer server;
    UseSmtp(server);
    for (const char* recipient : {"ann@example.com", "bob@example.com"}) QueueTo(recipient);
    if (store.Shared()) {
        store.Database().Run("UPDATE pellora_queue.task SET state = 'sent', status = 'Emailed on 1/2/2027 1:00:00 AM'");
        store.Database().Run("DELETE FROM pellora_queue.request");
    } else {
        std::string text = ReadFile(install.Home() / "Queue.xml");
        for (std::size_t at = text.find("<task "); at != std::string::npos; at = text.find("<task ", at + 1))
            text.insert(at + 6, "status=\"Emailed on 1/2/2027 1:00:00 AM\" ");
        install.Scratch().Write("home/Queue.xml", text);
    }
    fs::remove_all(install.Home() / "Temp");

    EXPECT_EQ(QueueAt(LocalNow()).ProcessQueue("nightly"), ResultList{"Queue processed"});
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_FALSE(HasBatch());
}

// Listing reads the queue as last written: a delivery holding the lock (of
// the file, or of the shared store's rows) does not make it wait (it used to
// wait 10 s and fail).
TEST_P(QueuePromisesTest, ReadersDoNotWaitForADelivery) {
    QueueTo("ann@example.com");
    FileQueueStore file = InstallationQueue(InstallFolder(install.Home()));
    std::unique_ptr<QueueHandle> held;
    std::unique_ptr<SqlConnection> holding;
    if (store.Shared()) {
        holding = store.Database().Connect();
        holding->BeginTransaction();
        std::unique_ptr<SqlBatch> locked = holding->Execute(
            "SELECT * FROM pellora_queue.batch b JOIN pellora_queue.task t ON t.batch_id = b.id FOR UPDATE");
        while (locked->HasResult()) locked->NextResult();
    } else {
        held = file.Lock();
    }
    const ProgramRun listed = Pellora({"queue", "list", "--json"});
    EXPECT_EQ(listed.ExitCode, 0) << listed.Err;
    EXPECT_EQ(nlohmann::json::parse(listed.Out).at("batches").size(), 1u);
    EXPECT_EQ(Pellora({"queue", "show", "nightly"}).ExitCode, 0);
}

// A server out of reach is tried again after QueueRetryMinutes, doubling,
// QueueRetries times; then the task waits for an administrator.
TEST_P(QueuePromisesTest, AFailureThatMayPassIsTriedAgainWithBackOff) {
    RefusingPort down;
    WriteSettings("QueueRetries=2\r\nQueueRetryMinutes=1\r\n", SqlSection({}, "Primary") + SmtpSection("Primary", down.Port()));
    QueueTo("ann@example.com", "continue");
    const InstallFolder home(install.Home());
    const LocalTime start = std::chrono::floor<std::chrono::minutes>(LocalNow()) + std::chrono::hours(1);
    const std::chrono::minutes waits[] = {std::chrono::minutes(1), std::chrono::minutes(2)};
    LocalTime now = start;
    for (const std::chrono::minutes wait : waits) {
        EXPECT_EQ(QueueAt(now).ProcessQueue("nightly").back(), "Queue processed with errors");
        pugi::xml_document document;
        EXPECT_STREQ(Task(document, 0).attribute("retryat").value(), BatchId(now + wait).c_str());
        EXPECT_TRUE(DueBatchIds(home, now + wait - std::chrono::seconds(1)).empty());
        EXPECT_EQ(DueBatchIds(home, now + wait), std::vector<std::string>{"nightly"});
        now += wait;
    }
    EXPECT_EQ(QueueAt(now).ProcessQueue("nightly").back(), "Queue processed with errors");
    pugi::xml_document document;
    const pugi::xml_node task = Task(document, 0);
    EXPECT_STREQ(task.attribute("attempts").value(), "3");
    EXPECT_STREQ(task.attribute("permanent").value(), "1");
    EXPECT_TRUE(DueBatchIds(home, now + std::chrono::hours(24)).empty());

    WriteSettings("QueueRetries=lots\r\n", SqlSection() + PickupSection());
    EXPECT_EQ(FailureOf([&] { QueueAt(now).ProcessQueue("nightly"); }).Number(), kErrorBadQueueSetting);
}

// A digest obeys its server's MaxMessageBytes; each digest leaves its line in
// the history.
TEST_P(QueuePromisesTest, ADigestOverTheLimitFailsAloneAndEachDigestIsInTheHistory) {
    SmtpServer server;
    UseSmtp(server, "MaxMessageBytes=3000\r\n");
    QueueTo("ann@example.com", "continue");
    SendMailArguments big = Report("bob@example.com", "Big");
    big.Message = std::string(4000, 'x');
    big.ExceptionMode = "continue";
    UseSmtp(server);  // queued under no limit, delivered under one
    ASSERT_EQ(install.Send(big), ResultList{"Mail Queued"});
    UseSmtp(server, "MaxMessageBytes=3000\r\n");
    const std::vector<std::string> rows = QueueAt(LocalNow()).ProcessQueue("nightly");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find("is larger than the limit of 3000 bytes (setting MaxMessageBytes)"), std::string::npos)
        << rows[0];
    EXPECT_EQ(EnvelopeTo(server.Messages()), std::vector<std::string>{"ann@example.com"});
    pugi::xml_document document;
    EXPECT_EQ(std::string(Task(document, 1).attribute("errornumber").value()), std::to_string(kErrorMessageTooLarge));

    const ProgramRun history = Pellora({"history", "--json"});
    ASSERT_EQ(history.ExitCode, 0) << history.Err;
    const nlohmann::json entries = nlohmann::json::parse(history.Out);
    std::vector<std::string> results;
    for (const nlohmann::json& entry : entries.at("requests"))
        if (entry.at("calling_user") == "(queue)") results.push_back(entry.at("result"));
    EXPECT_EQ(results, (std::vector<std::string>{"digest sent", "failed"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, QueuePromisesTest, ::testing::Values(StoreKind::File, StoreKind::Postgres),
                         StoreName);

}  // namespace
}  // namespace pellora::test
