// Several `pellora serve` on one shared queue, each on an installation of
// its own as on hosts of their own: every daemon delivers due batches (no
// atd job), whichever host queued them, each digest once.
#include "common/Guid.h"
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/ScheduleTask.h"
#include "support/SmtpServer.h"
#include "support/postgres/PostgresServer.h"

#include <gtest/gtest.h>

#include <set>

namespace pellora::test {
namespace {

// Runs two daemons from separate installations against one PostgreSQL queue and checks that units
// queued through one of them each reach the mail server exactly once. The settings built here go
// to both installations, so they share the queue address, admin key and SMTP port while keeping
// their own root folders. Twenty units are queued before either daemon starts, and the test polls
// the SMTP server until they arrive. It then asks the second daemon to deliver a named batch
// queued through the first.
std::string SharedSettings(const std::string& address, const SmtpServer& smtp) {
    return "[ADMIN:Pellora]\r\nApiPort=0\r\n" + ApiInstallation::KeyLine(kAdminApiKey) + "QueueStore=" + address +
           "\r\n\r\n"
           "[SQL:Alpha]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
           "PrimaryMailServer=Smtp\r\n\r\n"
           "[MAIL:Smtp]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
           std::to_string(smtp.Port()) +
           "\r\nConnectionTimeout=5\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n";
}

// A request queued through `install` for batch `run`.
void QueueTo(const ApiInstallation& install, const BatchRun& run, const std::string& recipient) {
    const InstallFolder home(install.Root());
    QueuedUnit unit;
    unit.Guid = GenerateGUID();
    MessageDetails details;
    details.Subject = "Sales for " + recipient;
    details.Message = "Body of Sales";
    // The details are stored under the unit's Guid before ScheduleTask queues it, so a daemon that
    // picks the unit up at once already finds its subject and body.
    SaveMessageDetails(home, unit.Guid, details);
    unit.Title = "Daily";
    unit.Run = run;
    unit.Recipient = recipient;
    unit.FromAddress = "reports@example.com";
    unit.MessageFormat = "text";
    unit.Subject = details.Subject;
    unit.SqlServer = "Alpha";
    unit.ExceptionMode = "stop";
    ScheduleTask(*OpenQueueStore(home), unit, {});
}

TEST(SharedQueueServeTest, EveryDaemonDeliversDueBatchesQueuedOnAnyHost) {
    PELLORA_REQUIRE_POSTGRES(server);
    const std::string database = UniqueName("serve_queue");
    server.Run("CREATE DATABASE " + database);
    const std::string address = "host=" + server.Host + " port=" + server.Port + " user=" + server.User +
                                " dbname=" + database;
    SmtpServer smtp;
    ApiInstallation first;
    ApiInstallation second;
    first.WriteSettings(SharedSettings(address, smtp));
    second.WriteSettings(SharedSettings(address, smtp));
    // Queued on the first host only; its Temp holds nothing the others need.
    for (int i = 0; i < 20; ++i)
        QueueTo(first, BatchRun::At(*ParseBatchId(i % 2 ? "2020-01-01 08-00" : "2020-01-01 09-00")),
                "r" + std::to_string(i) + "@example.com");
    // The loop above put odd numbers into the 08-00 batch and even ones into 09-00, ten units
    // each, both long past and so due at once.
    std::filesystem::remove_all(first.Root() / "Temp");

    {
        const DaemonProcess a(first.Root());
        const DaemonProcess b(second.Root());
        // Waits at most 600 times 100 ms, about a minute, and stops early at the twentieth
        // message. Running out of time shows up in the checks that follow.
        for (int i = 0; i < 600 && smtp.Messages().size() < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(a.Log().find("delivering scheduled batches"), std::string::npos) << a.Log();
        EXPECT_NE(b.Log().find("delivering scheduled batches"), std::string::npos) << b.Log();
        // What /metrics of any host says is the shared queue's.
        QueueTo(first, BatchRun::Named("later"), "ann@example.com");
        const HttpAnswer metrics = Call(b.Port(), Request("GET", "/metrics", {}, Bearer(kAdminApiKey)));
        EXPECT_NE(metrics.Body.find("\npellora_queue_readable 1\n"), std::string::npos) << metrics.Body;
        // The one unit is the batch "later", so the twenty delivered units must have left the
        // queue by now.
        EXPECT_NE(metrics.Body.find("\npellora_queue_units 1\n"), std::string::npos) << metrics.Body;
        // An administrator's delivery through another host's daemon.
        const HttpAnswer processed =
            Call(b.Port(), Request("POST", "/queue/processqueue", R"({"BatchID": "later"})", Bearer(kAdminApiKey)));
        ASSERT_EQ(processed.Status, 200) << processed.Body;
        EXPECT_EQ(processed.Json()["rows"], nlohmann::json::array({"Queue processed"}));
    }
    std::set<std::string> recipients;
    std::set<std::string> messageIds;
    for (const ReceivedMessage& message : smtp.Messages()) {
        recipients.insert(message.Recipients.at(0));
        // A message without the header is entered as an empty string, so two of them would
        // collapse into one entry and the count would fall below 21.
        messageIds.insert(message.Message.Header("Message-ID").value_or(""));
    }
    EXPECT_EQ(smtp.Messages().size(), 21u);
    // Together with the 21 messages (twenty plus ann), 21 distinct recipients rule out a digest
    // sent twice in place of another.
    EXPECT_EQ(recipients.size(), 21u);
    EXPECT_TRUE(recipients.count("ann@example.com"));
    EXPECT_EQ(messageIds.size(), 21u);
    const std::string left = OpenQueueStore(InstallFolder(second.Root()))->Snapshot();
    // The prefix matches both due batches, 08-00 and 09-00.
    EXPECT_EQ(left.find("runat=\"2020"), std::string::npos) << left;
    EXPECT_EQ(left.find("runat=\"later"), std::string::npos) << left;
    server.Run("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

}  // namespace
}  // namespace pellora::test
