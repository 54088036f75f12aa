// What only the shared store does: a task held under a lease while another
// delivery or a request goes on beside it, a lease that ran out, the store
// out of reach, its limits and settings, and the move of Queue.xml into it.
// The test run's PostgreSQL cluster, loopback SMTP servers, the real pellora
// program.
#include "QueueStoreKinds.h"
#include "RequestTestSupport.h"

#include "server/queue/PgQueueStore.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/TaskState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

class SharedQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = PostgresServer::FromEnvironment();
        if (!server_) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        database_ = std::make_unique<SharedQueueDatabase>(*server_);
    }

    void UseStore(const std::string& admin = {}) {
        install.KeepAdmin("QueueStore=" + database_->Address() + (admin.empty() ? "" : "\r\n" + admin));
    }

    void UseSmtp(const SmtpServer& smtp) const {
        install.WriteSettings(SqlSection({}, "Primary") + SmtpSection("Primary", smtp.Port()));
    }

    void QueueTo(const std::string& recipient, const std::string& subject = "Sales") const {
        SendMailArguments a = Request("Body of " + subject);
        a.Recipients = recipient;
        a.Subject = subject;
        a.Queue = "nightly";
        ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"}) << recipient;
    }

    PgQueueStore Store() const {
        return PgQueueStore(InstallFolder(install.Home()), database_->Address(),
                            ReadSharedQueueLimits(InstallFolder(install.Home())));
    }

    pugi::xml_document Snapshot() const {
        pugi::xml_document document;
        const std::string text = Store().Snapshot();
        EXPECT_TRUE(document.load_buffer(text.data(), text.size()));
        return document;
    }

    std::vector<std::string> Process() const { return Queue(InstallFolder(install.Home())).ProcessQueue("nightly"); }

    // The one value `sql` returns.
    std::string Scalar(const std::string& sql) const {
        const std::unique_ptr<SqlConnection> connection = database_->Connect();
        const std::unique_ptr<SqlBatch> batch = connection->Execute(sql);
        ResultBudget unlimited(0);
        RowSet rows;
        for (const Column& column : batch->Columns()) rows.AddColumn(column);
        batch->FetchAll(rows, unlimited);
        return rows.RowCount() == 0 ? std::string() : std::string(rows.At(0, 0).Value);
    }

    // Polls `holds` until it is true or `limit` passed (the limit only ends a
    // failing test).
    template <typename Condition>
    static bool Eventually(Condition holds, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    ProgramRun Pellora(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--home", install.Home().string()});
        return RunPellora(args, fs::current_path(), output);
    }

    std::optional<PostgresServer> server_;
    std::unique_ptr<SharedQueueDatabase> database_;
    RequestInstallation install;
    TempFolder output;
};

// A delivery holds the task it sends, and nothing else: another delivery
// takes the next task, a request for the held recipient starts a task of
// its own at once, and a task whose lease ran out (its daemon died) goes
// out with the Message-ID it had, so a second copy can be told.
TEST_F(SharedQueueTest, AHeldTaskIsLeftAloneUntilItsLeaseRunsOut) {
    SmtpServer smtp;
    UseStore();
    UseSmtp(smtp);
    QueueTo("ann@example.com");
    QueueTo("bob@example.com");

    PgQueueStore store = Store();
    std::string step;
    const std::unique_ptr<QueueSession> held = store.Open(step);
    held->FindBatch("nightly");
    const pugi::xml_node heldTask = held->ClaimNext(false);
    ASSERT_TRUE(heldTask);
    EXPECT_STREQ(heldTask.attribute("recipient").value(), "ann@example.com");
    const std::string heldMessageId = DigestMessageIdLeft(heldTask.parent(), heldTask);

    QueueTo("ann@example.com", "Stock");  // does not wait for the held task, nor joins it
    EXPECT_EQ(Snapshot().select_nodes("//task[@recipient='ann@example.com']").size(), 2u);

    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    EXPECT_EQ(EnvelopeTo(smtp.Messages()), (std::vector<std::string>{"bob@example.com", "ann@example.com"}));
    EXPECT_TRUE(Snapshot().child("queue").child("batch"));  // the held task keeps it

    database_->Run("UPDATE pellora_queue.task SET lease_until = now() - interval '1 second' WHERE lease_until IS NOT NULL AND state <> 'sent'");
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    ASSERT_EQ(smtp.Messages().size(), 3u);
    EXPECT_EQ(smtp.Messages()[2].Recipients, std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(smtp.Messages()[2].Message.Header("Message-ID").value_or("").rfind("<" + heldMessageId, 0), 0u);
    EXPECT_FALSE(Snapshot().child("queue").child("batch"));

    // The held session's late mark changes nothing: the task is another's now.
    MarkSent(heldTask, LocalNow());
    held->SaveTask(heldTask);
    EXPECT_FALSE(Snapshot().child("queue").child("batch"));
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// A session renews the lease of the task it holds for as long as it lives,
// so a digest that takes longer than the lease is not sent by a second
// daemon meanwhile; once it ends, the task is free at once.
TEST_F(SharedQueueTest, AHeldTaskKeepsItsLeaseForAsLongAsItsSessionLives) {
    SmtpServer smtp;
    UseStore("QueueLeaseSeconds=5");
    UseSmtp(smtp);
    QueueTo("ann@example.com");

    PgQueueStore store = Store();
    std::string step;
    std::unique_ptr<QueueSession> held = store.Open(step);
    held->FindBatch("nightly");
    ASSERT_TRUE(held->ClaimNext(false));
    const std::string firstLease = Scalar("SELECT lease_until::text FROM pellora_queue.task");
    ASSERT_FALSE(firstLease.empty());
    ASSERT_TRUE(Eventually([&] { return Scalar("SELECT now() > '" + firstLease + "'::timestamptz") == "1"; }));

    EXPECT_EQ(Scalar("SELECT lease_until > now() FROM pellora_queue.task"), "1");
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    EXPECT_TRUE(smtp.Messages().empty());

    held.reset();
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(smtp.Messages()[0].Recipients, std::vector<std::string>{"ann@example.com"});
}

// The store out of reach: queueing fails with a clear error and leaves
// nothing behind, readers say so; and what the setting may not be.
TEST_F(SharedQueueTest, AStoreOutOfReachOrMisnamedFailsClearlyAndWritesNothing) {
    const std::string unreachable = "host=" + install.Home().string() + " port=1 dbname=none";
    install.KeepAdmin("QueueStore=" + unreachable);
    SendMailArguments a = Request("Body");
    a.Queue = "nightly";
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), kErrorQueueStore);
    EXPECT_NE(failure.Description().find("cannot be reached"), std::string::npos) << failure.Description();
    EXPECT_NE(failure.Description().find("Nothing was queued"), std::string::npos) << failure.Description();
    EXPECT_TRUE(install.TempLeftovers().empty());
    const ProgramRun listed = Pellora({"queue", "list"});
    EXPECT_NE(listed.ExitCode, 0);
    EXPECT_NE(listed.Err.find("50413"), std::string::npos) << listed.Err;

    const struct {
        const char* Name;
        std::string Value;
        const char* Says;
    } cases[] = {
        {"a password in the clear", database_->Address() + " password=secret", "holds a password"},
        {"a password in the address", "postgresql://postgres:secret@localhost/x", "holds a password"},
        {"not an address", "queue.example.com", "must be blank"},
        {"keywords libpq does not know", "hots=/tmp dbname=x", "libpq can read"},
    };
    for (const auto& c : cases) {
        install.KeepAdmin("QueueStore=" + c.Value);
        const PelloraError refused = FailureOf([&] { install.Send(a); });
        EXPECT_EQ(refused.Number(), kErrorQueueStore) << c.Name;
        EXPECT_NE(refused.Description().find(c.Says), std::string::npos) << c.Name << ": " << refused.Description();
        EXPECT_EQ(refused.Description().find("secret"), std::string::npos) << c.Name;
    }
    EXPECT_TRUE(install.TempLeftovers().empty());
}

// A request larger than QueueStoreMaxBytes is refused whole; tables of a
// newer Pellora are left alone.
TEST_F(SharedQueueTest, TheStoresLimitsAreKept) {
    UseStore("QueueStoreMaxBytes=4000");
    QueueTo("ann@example.com");
    SendMailArguments big = Request(std::string(5000, 'x'));
    big.Queue = "nightly";
    const PelloraError failure = FailureOf([&] { install.Send(big); });
    EXPECT_EQ(failure.Number(), kErrorQueuedTooLarge);
    EXPECT_NE(failure.Description().find("limit of 4000 bytes (setting QueueStoreMaxBytes"), std::string::npos)
        << failure.Description();
    EXPECT_EQ(Snapshot().select_nodes("//unit").size(), 1u);

    UseStore("QueueStoreMaxBytes=12");
    const PelloraError badLimit = FailureOf([&] { install.Send(big); });
    EXPECT_NE(badLimit.Description().find("QueueStoreMaxBytes is 12"), std::string::npos) << badLimit.Description();

    UseStore();
    database_->Run("INSERT INTO pellora_queue.schema_version (version) VALUES (99)");
    const ProgramRun listed = Pellora({"queue", "list"});  // a process that has not seen the tables yet
    EXPECT_NE(listed.Err.find("version 99, made by a newer Pellora"), std::string::npos) << listed.Err;
}

// pelrun and run-due deliver from the shared store as from the file, and
// register no atd job whatever Scheduler says.
TEST_F(SharedQueueTest, PelrunAndRunDueDeliverFromTheStore) {
    SmtpServer smtp;
    UseStore("Scheduler=at");
    UseSmtp(smtp);
    SendMailArguments a = Request("Body of Sales");
    a.Queue = "month end";
    ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});
    const ProgramRun pelrun = RunProgramIn({PELRUN_EXECUTABLE, "month", "end"}, install.Home(), output);
    EXPECT_EQ(pelrun.ExitCode, 0) << pelrun.Err;
    EXPECT_EQ(smtp.Messages().size(), 1u);
    EXPECT_NE(ReadFile(install.Home() / "Logs/pelrun.log").find("Email queue ID month end has been processed."),
              std::string::npos);

    // A scheduled batch (no job: the daemons deliver it), come due.
    a.Queue = BatchId(std::chrono::floor<std::chrono::minutes>(LocalNow()) + std::chrono::hours(1));
    ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});
    const ProgramRun shown = Pellora({"queue", "show", a.Queue, "--json"});
    EXPECT_EQ(nlohmann::json::parse(shown.Out).at("job"), "serve") << shown.Out << shown.Err;
    database_->Run("UPDATE pellora_queue.batch SET runat = '2020-01-01 08-00'");
    const ProgramRun due = Pellora({"queue", "run-due"});
    EXPECT_EQ(due.ExitCode, 0) << due.Err;
    EXPECT_EQ(due.Out, "2020-01-01 08-00: Email queue ID 2020-01-01 08-00 has been processed.\n");
    EXPECT_EQ(smtp.Messages().size(), 2u);
    EXPECT_FALSE(Snapshot().child("queue").child("batch"));
}

// Every batch of Queue.xml moves in one transaction with its files, and the
// digests that come out of the store are those the file would have sent.
TEST_F(SharedQueueTest, MigrateMovesEveryBatchWithItsFilesOrNothing) {
    SmtpServer smtp;
    UseSmtp(smtp);
    QueueTo("ann@example.com");
    QueueTo("ann@example.com", "Stock");
    QueueTo("bob@example.com");
    SendMailArguments other = Request("Body of Later");
    other.Queue = "later";
    ASSERT_EQ(install.Send(other), ResultList{"Mail Queued"});
    const std::string before = ReadFile(install.Home() / "Queue.xml");

    // The address out of reach, or a batch the store has already: nothing moves.
    const ProgramRun unreachable =
        Pellora({"queue", "migrate", "--to", "host=" + install.Home().string() + " port=1 dbname=none"});
    EXPECT_NE(unreachable.ExitCode, 0);
    EXPECT_NE(unreachable.Err.find("cannot be reached"), std::string::npos) << unreachable.Err;
    EXPECT_EQ(ReadFile(install.Home() / "Queue.xml"), before);
    {
        RequestInstallation elsewhere;
        elsewhere.KeepAdmin("QueueStore=" + database_->Address());
        SendMailArguments clash = Request("Body");
        clash.Queue = "later";
        ASSERT_EQ(elsewhere.Send(clash), ResultList{"Mail Queued"});
        const ProgramRun refused = Pellora({"queue", "migrate", "--to", database_->Address()});
        EXPECT_NE(refused.ExitCode, 0);
        EXPECT_NE(refused.Err.find("has a batch later already"), std::string::npos) << refused.Err;
        EXPECT_EQ(ReadFile(install.Home() / "Queue.xml"), before);
        EXPECT_EQ(Snapshot().select_nodes("//batch").size(), 1u);
        database_->Run("DELETE FROM pellora_queue.batch");
    }

    const ProgramRun moved = Pellora({"queue", "migrate", "--to", database_->Address(), "--json"});
    ASSERT_EQ(moved.ExitCode, 0) << moved.Err;
    EXPECT_EQ(nlohmann::json::parse(moved.Out).at("batches_moved"), 2);
    pugi::xml_document file;
    ASSERT_TRUE(file.load_file((install.Home() / "Queue.xml").c_str()));
    EXPECT_FALSE(file.document_element().child("batch"));
    EXPECT_TRUE(install.TempLeftovers().empty());  // the files travelled with the batches
    EXPECT_EQ(Snapshot().select_nodes("//batch").size(), 2u);
    EXPECT_EQ(Snapshot().select_nodes("//unit[@bytes]").size(), 4u);

    UseStore();
    UseSmtp(smtp);
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    ASSERT_EQ(smtp.Messages().size(), 2u);
    const std::string body = BodyText(*BodyPart(smtp.Messages()[0].Message));
    EXPECT_EQ(body.rfind("Sales\n", 0), 0u) << body;
    EXPECT_LT(body.find("Body of Sales"), body.find("\n\n\n\nStock\n")) << body;
    EXPECT_NE(body.find("Body of Stock"), std::string::npos) << body;
    EXPECT_EQ(Snapshot().select_nodes("//batch").size(), 1u);
}

}  // namespace
}  // namespace pellora::test
