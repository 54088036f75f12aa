// `pellora serve` as a process of its own: what it does when it starts on an
// installation folder that an earlier run used.
#include "common/Guid.h"
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/QueueTimes.h"
#include "support/SmtpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <cstdio>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <pugixml.hpp>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

std::string WithoutBraces(const std::string& guid) { return guid.substr(1, guid.size() - 2); }

// A killed daemon never cleans up: its request folders and inline images
// stay in Temp until the next start removes them. What is newer than that
// start, or not named as this system names its files, stays.
TEST(ServeProcessTest, StartRemovesWhatAKilledRunLeftInTempAndNothingElse) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    const TempFolder& folder = install.Folder();
    const std::string killed = GenerateGUID();
    const std::string later = GenerateGUID();
    const std::string linked = GenerateGUID();
    const std::vector<fs::path> leftovers{
        folder.Write("Temp/" + killed + "/Results.txt", "rows").parent_path(),
        folder.Write("Temp/Images/" + WithoutBraces(GenerateGUID()) + ".png", "png"),
        folder.Write("Temp/Images/" + WithoutBraces(GenerateGUID()), "image without a suffix"),
    };
    const std::vector<fs::path> kept{
        folder.Write("Temp/" + later + "/Results.txt", "rows").parent_path(),
        folder.Write("Temp/notes/Results.txt", "not a request folder").parent_path(),
        folder.Write("Temp/readme.txt", "a file"),
        folder.Write("Temp/Images/photo.png", "not an image of a request"),
        folder.Write("Temp/" + WithoutBraces(linked) + "/Results.txt", "a folder without braces").parent_path(),
    };
    TempFolder outside;
    const fs::path target = outside.Write("data/keep.txt", "outside").parent_path();
    fs::create_directory_symlink(target, folder.Path() / "Temp" / linked);

    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& path : leftovers) fs::last_write_time(path, now - std::chrono::hours(1));
    for (const fs::path& path : kept) fs::last_write_time(path, now - std::chrono::hours(1));
    fs::last_write_time(kept.front(), now + std::chrono::hours(1));  // a request of the new daemon

    const DaemonProcess daemon(install.Root());  // returns once the daemon listens
    for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(folder.Path() / "Temp" / linked));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_NE(daemon.Log().find("removed 1 request folders and 2 inline images left in Temp by an earlier run"),
              std::string::npos)
        << daemon.Log();
}

// Requests look their folders up in Temp; it is there, private, from the start.
TEST(ServeProcessTest, StartMakesAPrivateTempFolder) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    ASSERT_FALSE(fs::exists(install.Root() / "Temp"));
    const DaemonProcess daemon(install.Root());
    EXPECT_TRUE(fs::is_directory(install.Root() / "Temp"));
    EXPECT_EQ(fs::status(install.Root() / "Temp").permissions(), fs::perms::owner_all);
}

// With the shipped settings an answered connection is kept: libcurl, as
// callers use it, sends each next request over the first one's connection.
TEST(ServeProcessTest, ACallerSendsRequestAfterRequestOverOneConnection) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    const DaemonProcess daemon(install.Root());
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon.Port()) + "/health";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    std::vector<long> connectionsMade;
    for (int request = 0; request < 3; ++request) {
        ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
        long status = 0;
        long made = -1;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl.get(), CURLINFO_NUM_CONNECTS, &made);
        EXPECT_EQ(status, 200);
        connectionsMade.push_back(made);
    }
    EXPECT_EQ(connectionsMade, (std::vector<long>{1, 0, 0}));
}

// The folders of queued requests wait for their batch; a queue that cannot be
// read may name any folder, so then nothing is removed.
TEST(ServeProcessTest, StartKeepsTheFoldersOfQueuedRequests) {
    struct Case {
        const char* Name;
        bool QueueReadable;
    };
    for (const Case& c : {Case{"queue read", true}, Case{"queue broken", false}}) {
        SCOPED_TRACE(c.Name);
        ApiInstallation install;
        install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
        const TempFolder& folder = install.Folder();
        const std::string queued = GenerateGUID();
        const std::string abandoned = GenerateGUID();
        folder.Write("Queue.xml", c.QueueReadable ? "<queue><batch runat=\"nightly\"><task recipient=\"a@example.com\">"
                                                    "<unit guid=\"" + queued + "\"/></task></batch></queue>   "
                                                  : "<queue><batch");
        const fs::path queuedFolder = folder.Write("Temp/" + queued + "/message.xml", "<message/>").parent_path();
        const fs::path abandonedFolder = folder.Write("Temp/" + abandoned + "/Results.txt", "rows").parent_path();
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(queuedFolder, old);
        fs::last_write_time(abandonedFolder, old);

        const DaemonProcess daemon(install.Root());
        EXPECT_TRUE(fs::exists(queuedFolder));
        EXPECT_EQ(fs::exists(abandonedFolder), !c.QueueReadable);
        if (!c.QueueReadable) {
            EXPECT_NE(daemon.Log().find("left Temp as it is: the queue could not be read"), std::string::npos)
                << daemon.Log();
        }
    }
}

}  // namespace
}  // namespace pellora::test

namespace pellora::test {
namespace {

// The daemon keeps its SMTP connection from one request to the next.
TEST(ServeProcessTest, RequestsShareTheMailServersConnection) {
    const SmtpServer smtp;
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n\r\n"
                          "[SQL:Alpha]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
                          "PrimaryMailServer=Main\r\n" + ApiInstallation::KeyLine(kAlphaApiKey) +
                          "\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                          std::to_string(smtp.Port()) +
                          "\r\nConnectionTimeout=10\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
    const DaemonProcess daemon(install.Root());
    for (int i = 0; i < 5; ++i) {
        const nlohmann::json request{{"SqlServer", "Alpha"}, {"Recipients", "ann@example.com"},
                                     {"Subject", "Report " + std::to_string(i)}, {"Message", "Body"}};
        const HttpAnswer answer =
            Call(daemon.Port(), Request("POST", "/message/sendmailmssql", request.dump(), Bearer(kAlphaApiKey)));
        EXPECT_EQ(answer.Body, R"({"rows":["Mail sent"]})");
    }
    EXPECT_EQ(smtp.Accepted(), 5);
    EXPECT_EQ(smtp.Connections(), 1);
}

// Requests that queue into one batch at the same time, through the worker
// pool of a real daemon: every one of them lands in Queue.xml.
TEST(ServeProcessTest, ConcurrentQueueingRequestsAllLandInOneBatch) {
    constexpr int kRequests = 50;
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\nApiWorkers=8\r\nApiWaiting=64\r\n\r\n"
                          "[SQL:Alpha]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
                          "PrimaryMailServer=Nowhere\r\n" + ApiInstallation::KeyLine(kAlphaApiKey) + "\r\n");
    install.Folder().Write("QUEUEDefinitions/defaultQUEUE.xml",
                           ReadFile(fs::path(PELLORA_SOURCE_DIR) / "install/QUEUEDefinitions/defaultQUEUE.xml"));
    const DaemonProcess daemon(install.Root());

    std::vector<HttpAnswer> answers(kRequests);
    std::vector<std::thread> callers;
    for (int i = 0; i < kRequests; ++i)
        callers.emplace_back([&, i] {
            const nlohmann::json request{{"SqlServer", "Alpha"}, {"Recipients", "ann@example.com"},
                                         {"Subject", "Report " + std::to_string(i)}, {"Message", "Body"},
                                         {"Queue", "nightly"}};
            answers[static_cast<std::size_t>(i)] =
                Call(daemon.Port(), Request("POST", "/message/sendmailmssql", request.dump(), Bearer(kAlphaApiKey)));
        });
    for (std::thread& caller : callers) caller.join();
    for (const HttpAnswer& answer : answers) {
        EXPECT_EQ(answer.Status, 200) << answer.Body;
        EXPECT_EQ(answer.Body, R"({"rows":["Mail Queued"]})");
    }

    pugi::xml_document queue;
    ASSERT_TRUE(queue.load_file((install.Root() / "Queue.xml").c_str()));
    const pugi::xpath_node_set units = queue.select_nodes("/queue/batch[@runat='nightly']/task/unit");
    std::set<std::string> subjects;
    for (const pugi::xpath_node unit : units) {
        subjects.insert(unit.node().attribute("subject").value());
        EXPECT_TRUE(fs::exists(install.Root() / "Temp" / unit.node().attribute("guid").value() / "message.xml"));
    }
    EXPECT_EQ(units.size(), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace pellora::test

namespace pellora::test {
namespace {

// An installation whose scheduled batches the daemon delivers, through `smtp`.
void UseDaemonScheduler(const ApiInstallation& install, const SmtpServer& smtp) {
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\nScheduler=serve\r\n\r\n"
                          "[SQL:Alpha]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
                          "PrimaryMailServer=Smtp\r\n\r\n"
                          "[MAIL:Smtp]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
                          std::to_string(smtp.Port()) +
                          "\r\nConnectionTimeout=5\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n");
}

// Queue.xml with one batch of one unit, as a request scheduled for `id` leaves it.
void QueueBatch(const ApiInstallation& install, const std::string& id) {
    const std::string guid = GenerateGUID();
    MessageDetails details;
    details.Subject = "Sales";
    details.Message = "Body of Sales";
    SaveMessageDetails(InstallFolder(install.Root()), guid, details);
    install.Folder().Write("Queue.xml", "<queue><batch runat=\"" + id +
                                            "\" runatdate=\"\"><task recipient=\"ann@example.com\" "
                                            "title=\"Daily\" format=\"text\" sqlserver=\"Alpha\"><unit guid=\"" +
                                            guid + "\" subject=\"Sales\" date=\"1/1/2020 7:00:00 AM\"/></task></batch></queue>");
}

std::string DeliveredLine(const std::string& id) {
    return "scheduled batch " + id + ": Email queue ID " + id + " has been processed.";
}

// With Scheduler=serve a batch that came due while no daemon ran is
// delivered at start; two daemons on one installation deliver it once.
TEST(ServeProcessTest, TwoDaemonsDeliverADueBatchOnce) {
    SmtpServer smtp;
    ApiInstallation install;
    UseDaemonScheduler(install, smtp);
    const std::string id = "2020-01-01 08-00";
    QueueBatch(install, id);

    DaemonProcess first(install.Root());
    DaemonProcess second(install.Root());
    const std::string delivered = DeliveredLine(id);
    for (int i = 0; i < 600 && (first.Log() + second.Log()).find(delivered) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopping waits for each daemon's delivery under way.
    first.Signal(SIGTERM);
    second.Signal(SIGTERM);
    EXPECT_EQ(first.WaitForExit(), 0);
    EXPECT_EQ(second.WaitForExit(), 0);
    const std::string logs = first.Log() + second.Log();
    EXPECT_NE(logs.find(delivered), std::string::npos) << logs;
    EXPECT_EQ(logs.find(delivered), logs.rfind(delivered)) << logs;
    EXPECT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(ReadFile(install.Root() / "Queue.xml").find(id), std::string::npos);
}

// A batch queued for the coming minute, while the daemon runs: delivered
// when that minute begins.
TEST(ServeProcessTest, ARunningDaemonDeliversABatchWhenItsMinuteComes) {
    SmtpServer smtp;
    ApiInstallation install;
    UseDaemonScheduler(install, smtp);
    const DaemonProcess daemon(install.Root());
    const std::string id = BatchId(std::chrono::floor<std::chrono::minutes>(LocalNow()) + std::chrono::minutes(1));
    QueueBatch(install, id);
    EXPECT_NE(daemon.WaitForLog(DeliveredLine(id), std::chrono::seconds(150)).find(DeliveredLine(id)),
              std::string::npos)
        << daemon.Log();
    EXPECT_EQ(smtp.Messages().size(), 1u);
}

// A datagram socket standing where systemd's notification socket stands.
class NotifySocket {
public:
    NotifySocket() : path_(folder_.Path() / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notification socket");
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string Variable() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next message, or empty when none comes within a minute.
    std::string Receive() const {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 60000) != 1) return {};
        char buffer[4096];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

private:
    TempFolder folder_;
    fs::path path_;
    int fd_ = -1;
};

// Under systemd (Type=notify) the daemon says when it is ready and when it
// stops, and leaves the time stamps of its log lines to the journal.
TEST(ServeProcessTest, UnderSystemdItSaysReadyAndStoppingAndTheJournalStampsTheLines) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    const NotifySocket systemd;
    DaemonProcess daemon(install.Root(), {systemd.Variable()}, true);
    const std::string ready = systemd.Receive();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving " + install.Root().string(), 0), 0u) << ready;
    EXPECT_EQ(daemon.Log().rfind("Pellora " PELLORA_VERSION " serving ", 0), 0u) << daemon.Log();

    daemon.Signal(SIGTERM);
    const std::string stopping = systemd.Receive();
    EXPECT_EQ(stopping.rfind("STOPPING=1", 0), 0u) << stopping;
    EXPECT_EQ(daemon.WaitForExit(), 0);
}

// Outside systemd every line carries its own time.
TEST(ServeProcessTest, OutsideSystemdEachLineCarriesItsTime) {
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    const DaemonProcess daemon(install.Root());
    EXPECT_TRUE(std::regex_search(daemon.Log(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Pellora )")))
        << daemon.Log();
}

// /health asks whether the daemon's own user can write each folder it
// writes. Root may write anywhere, so the daemon runs as nobody on an
// installation of nobody's, with a Logs folder of root's it cannot write.
TEST(ServeProcessTest, HealthNamesAFolderTheDaemonCannotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the daemon as another user takes root";
    ApiInstallation install;
    install.WriteSettings("[ADMIN:Pellora]\r\nApiPort=0\r\n");
    fs::create_directories(install.Root() / "Temp");
    for (const fs::path& path : {install.Root(), install.Root() / "Temp",
                                 install.Root() / "Pellora.ini", install.Root() / "Pellora.key"})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    fs::create_directories(install.Root() / "Logs");
    fs::permissions(install.Root() / "Logs", fs::perms(0755));
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups", "--"};
    const DaemonProcess daemon(install.Root(), {}, false, asNobody);

    const nlohmann::json home = Call(daemon.Port(), Request("GET", "/health")).Json().at("home");
    EXPECT_EQ(home.at("writable"), false) << home.dump();
    EXPECT_EQ(home.at("unwritable"), nlohmann::json({"Logs"})) << home.dump();
}

}  // namespace
}  // namespace pellora::test
