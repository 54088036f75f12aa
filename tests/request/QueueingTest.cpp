// Requests stored instead of sent, and their batches delivered as digests
// through the pickup folder and loopback SMTP servers.
#include "QueueStoreKinds.h"
#include "RequestTestSupport.h"

#include "server/queue/Queue.h"
#include "server/queue/QueueErrors.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace pellora::test {
namespace {

class QueueingTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { PELLORA_USE_QUEUE_STORE(store, install); }

    pugi::xml_document QueueDocument() const { return store.Document(); }

    // Queues a request to the batch "nightly"; returns the request's GUID.
    std::string QueueRequest(SendMailArguments a) const {
        a.Queue = "nightly";
        EXPECT_EQ(install.Send(a), ResultList{"Mail Queued"});
        std::string guid;
        // The document outlives the loop: its nodes are read inside it.
        const pugi::xml_document queue = QueueDocument();
        for (const pugi::xpath_node unit : queue.select_nodes("//unit"))
            guid = unit.node().attribute("guid").value();
        return guid;
    }

    // The body repeats the subject, so a digest shows which request each text came from. Recipient
    // and sender are the same for each report, which puts reports of one batch into one task; a
    // test changes one of these fields to get a second task.
    SendMailArguments Report(const std::string& subject, const std::string& copy = {}) const {
        SendMailArguments a = Request("Body of " + subject);
        a.Recipients = "ann@example.com";
        a.Subject = subject;
        a.CopyRecipients = copy;
        return a;
    }

    // A new Queue for each call carries nothing over in memory: a second run knows only what the
    // first wrote to the folder.
    std::vector<std::string> Process(const std::string& id = "nightly") const {
        return Queue(InstallFolder(install.Home())).ProcessQueue(id);
    }

    RequestInstallation install;
    QueueStoreUnderTest store;
};

TEST_P(QueueingTest, QueuedRequestsOfOneRecipientBecomeOneDigest) {
    const std::string first = QueueRequest(Report("Sales", "cc1@example.com"));
    const std::string second = QueueRequest(Report("Stock", "cc2@example.com"));
    EXPECT_TRUE(install.PickedUp().empty());
    // The shared store holds the files itself: nothing of the request stays here.
    EXPECT_EQ(std::filesystem::exists(install.Home() / "Temp" / first), !store.Shared());
    EXPECT_TRUE(store.DetailsKept(first));

    const pugi::xml_document queue = QueueDocument();
    const pugi::xpath_node_set tasks = queue.select_nodes("/queue/batch[@runat='nightly']/task");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_STREQ(tasks[0].node().attribute("copyrecipients").value(), "cc1@example.com;cc2@example.com");
    EXPECT_EQ(queue.select_nodes("//unit").size(), 2u);

    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const std::string body = BodyText(*BodyPart(mail[0]));
    EXPECT_EQ(body.rfind("Sales\n", 0), 0u) << body;
    EXPECT_LT(body.find("Body of Sales"), body.find("\n\n\n\nStock\n")) << body;
    EXPECT_NE(body.find("Body of Stock"), std::string::npos) << body;
    EXPECT_NE(mail[0].Header("Cc").value_or("").find("cc2@example.com"), std::string::npos);
    EXPECT_TRUE(install.TempLeftovers().empty());
    EXPECT_TRUE(QueueDocument().select_nodes("//batch").empty());
}

TEST_P(QueueingTest, AFailedTaskMarksTheBatchAndKeepsWhatItNeeds) {
    QueueRequest(Report("Sales"));
    SendMailArguments other = Report("Stock");
    other.FromAddress = "other@example.com";  // another sender: another task
    const std::string missing = QueueRequest(other);
    store.LoseDetails(missing);

    try {
        Process();
        ADD_FAILURE() << "processed";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorDetailsMissing);
        EXPECT_EQ(e.Source(), "Pellora.EXE, Message, t:Unit Loop");
    }
    EXPECT_EQ(install.TakePickedUp().size(), 1u);  // the first task went out
    const pugi::xml_document queue = QueueDocument();
    const pugi::xml_node batch = queue.child("queue").child("batch");
    EXPECT_NE(std::string(batch.attribute("error").value()).find("Cannot find file "), std::string::npos);
    EXPECT_FALSE(std::string(batch.attribute("errordate").value()).empty());
    EXPECT_EQ(std::string(batch.child("task").attribute("status").value()).rfind("Emailed on ", 0), 0u);

    // No such batch: the queue stays as it was.
    const std::string before = store.Text();
    try {
        Process("2026-01-01 08-00");
        ADD_FAILURE() << "processed";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorNoSuchBatch);
        EXPECT_EQ(e.Description(), "Queue file does not have a batch with ID 2026-01-01 08-00");
        EXPECT_EQ(e.Source(), "Pellora.EXE, Message, t:GetBatch");
    }
    EXPECT_EQ(store.Text(), before);
}

TEST_P(QueueingTest, TheSecondaryServerTakesTheDigestWhenThePrimaryIsDown) {
    RefusingPort refusing;
    install.WriteSettings(SqlSection("SecondaryMailServer=Pickup\r\n", "Primary") +
                          SmtpSection("Primary", refusing.Port()) + PickupSection());
    QueueRequest(Report("Sales"));
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    EXPECT_EQ(install.TakePickedUp().size(), 1u);
}

// A copy address the server refuses: in "continue" mode the digest goes to
// everyone else and the refusal becomes a row; otherwise the digest fails and
// the batch stays with its error for another run.
TEST_P(QueueingTest, ARefusedCopyAddressIsARowInContinueModeAndKeepsTheBatchOtherwise) {
    SmtpServerOptions options;
    options.RefusedRecipients = {"bad@example.com"};
    SmtpServer server(options);
    install.WriteSettings(SqlSection({}, "Primary") + SmtpSection("Primary", server.Port()));

    SendMailArguments a = Report("Sales", "bad@example.com;good@example.com");
    a.ExceptionMode = "continue";
    QueueRequest(a);
    const std::vector<std::string> rows = Process();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("Error emailing to bad@example.com. ", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("550"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1], "Queue processed with errors");
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].Recipients, (std::vector<std::string>{"ann@example.com", "good@example.com"}));
    EXPECT_TRUE(QueueDocument().select_nodes("//batch").empty());

    a.ExceptionMode = "stop";
    const std::string guid = QueueRequest(a);
    try {
        Process();
        ADD_FAILURE() << "processed";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Source(), "Pellora.EXE, Message, t:Primary");
        EXPECT_NE(e.Description().find("refused the recipient bad@example.com"), std::string::npos)
            << e.Description();
    }
    EXPECT_EQ(server.Messages().size(), 1u);
    const pugi::xml_document queue = QueueDocument();
    EXPECT_NE(std::string(queue.child("queue").child("batch").attribute("error").value()).find("bad@example.com"),
              std::string::npos);
    EXPECT_TRUE(store.DetailsKept(guid));
}

TEST_P(QueueingTest, ABatchOfSeveralDigestsUsesOneConnection) {
    SmtpServer server;
    install.WriteSettings(SqlSection({}, "Primary") + SmtpSection("Primary", server.Port()));
    for (const char* recipient : {"ann@example.com", "bob@example.com", "cy@example.com"}) {
        SendMailArguments a = Report("Sales");
        a.Recipients = recipient;
        QueueRequest(a);
    }
    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    EXPECT_EQ(EnvelopeTo(server.Messages()),
              (std::vector<std::string>{"ann@example.com", "bob@example.com", "cy@example.com"}));
    EXPECT_EQ(server.Connections(), 1);
}

TEST_P(QueueingTest, ClearingABatchDropsItUnsent) {
    const std::string guid = QueueRequest(Report("Sales"));
    EXPECT_EQ(Queue(InstallFolder(install.Home())).ClearQueue("nightly"), ResultList{"Queue Cleared"});
    EXPECT_TRUE(QueueDocument().select_nodes("//batch").empty());
    EXPECT_TRUE(install.PickedUp().empty());
    // Queue.xml's files stay in Temp (the daemon sweeps them); the shared store drops them with the batch.
    EXPECT_EQ(std::filesystem::exists(install.Home() / "Temp" / guid), !store.Shared());
}

TEST_P(QueueingTest, AFilterQueuesMatchingRequestsByDefault) {
    install.Scratch().Write("home/QUEUEDefinitions/Reports.xml",
                            R"(<queues><queue frequency="daily" occurstype="once" occursonce="11:59 PM" )"
                            R"(queuebydefault="filter" queuebydefaultfilter="Subject=^report"/></queues>)");
    install.WriteSettings(SqlSection("Queues=Reports\r\n") + PickupSection());
    EXPECT_EQ(install.Send(Report("Report for May")), ResultList{"Mail Queued"});
    EXPECT_EQ(install.Send(Report("Weekly report")), ResultList{"Mail sent"});
    EXPECT_EQ(install.TakePickedUp().size(), 1u);
    EXPECT_EQ(QueueDocument().select_nodes("//unit").size(), 1u);
    // The request that was sent left nothing behind; the queued one keeps its folder.
    EXPECT_EQ(install.TempLeftovers().size(), store.Shared() ? 0u : 2u);  // Temp/<GUID> and its message.xml
}

// Each digest carries only its own units' chart images, and once the batch
// is done every image, attachment and folder it kept is gone, those of a
// task an earlier run sent among them.
TEST_P(QueueingTest, TheFilesOfEveryTaskGoWithTheBatch) {
    if (store.Shared()) GTEST_SKIP() << "the shared store keeps the units' files itself";
    install.RunSql("create table sales(region text, amount integer); insert into sales values('North', 12), ('South', 9);");
    for (const char* recipient : {"ann@example.com", "bob@example.com"}) {
        SendMailArguments a = Request("<p>Report</p>{Query1}");
        a.MessageFormat = "html";
        a.Recipients = recipient;
        a.Query = "/*<chart type='column'/>*/ select region, amount from sales";
        // Ann's results go in an attachment, so her folder holds more than message.xml.
        a.AttachResults = recipient == std::string("ann@example.com");
        QueueRequest(a);
    }
    const auto images = [&] {
        const std::filesystem::path folder = install.Home() / "Temp" / "Images";
        return std::filesystem::exists(folder) ? std::distance(std::filesystem::directory_iterator(folder),
                                                               std::filesystem::directory_iterator())
                                               : 0;
    };
    ASSERT_EQ(images(), 1);
    ASSERT_EQ(install.TempLeftovers().size(), 6u);  // two folders, two message.xml, the attachment, the image
    std::string text = ReadFile(install.Home() / "Queue.xml");
    text.insert(text.find("<task ") + 6, "status=\"Emailed on 1/2/2027 1:00:00 AM\" ");  // ann's went before
    install.Scratch().Write("home/Queue.xml", text);

    EXPECT_EQ(Process(), ResultList{"Queue processed"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_NE(mail[0].Header("To").value_or("").find("bob@example.com"), std::string::npos);
    ASSERT_NE(mail[0].Find("image/png"), nullptr) << mail[0].Structure();
    EXPECT_TRUE(install.TempLeftovers().empty());
    EXPECT_EQ(images(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, QueueingTest, ::testing::Values(StoreKind::File, StoreKind::Postgres), StoreName);

}  // namespace
}  // namespace pellora::test
