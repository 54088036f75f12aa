// The daemon in-process on a loopback port, called over real HTTP: keys,
// request bodies and their arguments, the answers, the bounded workers, the
// body limit, the log, the Unix socket, HTTPS and the stop. The request
// pipeline is replaced by a function that records its arguments (or waits),
// since these tests are about what happens before and after it.
#include "http/ApiTestSupport.h"
#include "server/http/ApiErrors.h"
#include "server/http/ApiService.h"
#include "server/http/HttpDaemon.h"
#include "server/settings/INIFile.h"
#include "server/settings/SettingsFileCache.h"
#include "support/SmtpServer.h"

#include <gtest/gtest.h>

#include <fstream>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellora::test {
namespace {

using nlohmann::json;

constexpr const char* kBetaApiKey = "beta-key-0123456789abcdef";

// The settings file of the tests. Alpha and Beta have usable keys, NoKey has none and the key of
// Short is only nine characters long. Broken has Alpha's key but no PrimaryMailServer, so it
// passes the key check and fails validation later. `adminExtra` goes inside the administration
// section and must bring its own line end.
std::string Sections(const std::string& adminExtra = {}) {
    auto sql = [](const std::string& name, const std::string& extra) {
        return "[SQL:" + name + "]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Main\r\n" + extra + "\r\n";
    };
    return "[ADMIN:Pellora]\r\nDebug=false\r\n" + ApiInstallation::KeyLine(kAdminApiKey) + adminExtra + "\r\n" +
           sql("Alpha", ApiInstallation::KeyLine(kAlphaApiKey)) + sql("Beta", ApiInstallation::KeyLine(kBetaApiKey)) +
           sql("NoKey", "") + sql("Short", ApiInstallation::KeyLine("short-key")) +
           "[SQL:Broken]\r\nConnectionType=Trusted\r\n" + ApiInstallation::KeyLine(kAlphaApiKey) + "\r\n";
}

ServeSettings LoopbackSettings() {
    ServeSettings settings;
    // Port 0 lets the system pick a free port, so tests can run side by side; Port() of the daemon
    // tells which one it got.
    settings.Port = 0;
    return settings;
}

// Stands in for the pipeline: records what it was given and, when asked,
// holds every call until released.
class RecordingRunner {
public:
    // Several requests may be in here at once. A call is recorded and counted before it waits, so
    // WaitEntered can see a call that is still held. The wait gives up the mutex, which lets
    // further calls in meanwhile. The failure or the rows are read only after the hold ends.
    ResultList Run(const SendMailArguments& arguments) {
        std::unique_lock lock(mutex_);
        calls_.push_back(arguments);
        ++entered_;
        // One condition variable serves both the test in WaitEntered and the held calls, so
        // notify_all is needed: notify_one could wake the wrong one.
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        if (failure_) throw *failure_;
        return rows_;
    }

    // Has to come before the request is sent, or the call may run through without being held.
    void Hold() { std::lock_guard lock(mutex_); hold_ = true; }
    void Release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Counts the calls since the test began; Release does not reset it. A test that let one call
    // through before Hold therefore waits for 2 to catch the next. False after 30 s.
    bool WaitEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
    }
    // Nothing clears the failure, so every later call throws it and the rows of Answer no longer
    // come into play.
    void FailWith(PelloraError failure) { failure_ = std::move(failure); }
    void Answer(ResultList rows) { rows_ = std::move(rows); }
    std::vector<SendMailArguments> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SendMailArguments> calls_;
    int entered_ = 0;
    bool hold_ = false;
    std::optional<PelloraError> failure_;
    ResultList rows_{"Mail sent"};
};

// The order of the members matters. The service calls runner_, and the daemon is built on service_
// and log_, so each is declared before what uses it and destroyed after it. log_ in turn writes to
// logText_.
class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override { install_.WriteSettings(Sections()); }
    void TearDown() override {
        // A test that ends early on a failed ASSERT may leave calls held. Stopping the daemon
        // waits for requests under way, so they are released first or the teardown would hang.
        runner_.Release();
        daemon_.reset();
    }

    void Start(ServeSettings settings = LoopbackSettings()) {
        service_ = std::make_unique<ApiService>(InstallFolder(install_.Root()), settings,
                                                [this](const SendMailArguments& a) { return runner_.Run(a); });
        daemon_ = std::make_unique<HttpDaemon>(*service_, settings, log_);
        daemon_->Start();
    }

    // Alpha's key goes along unless a test passes something else; nullopt sends no Authorization
    // header at all.
    HttpAnswer Send(const json& arguments, std::optional<std::string> authorization = Bearer(kAlphaApiKey)) {
        return Call(daemon_->Port(), Request("POST", "/message/sendmailmssql", arguments.dump(), std::move(authorization)));
    }
    HttpAnswer Get(const std::string& path, std::optional<std::string> authorization = Bearer(kAdminApiKey)) {
        return Call(daemon_->Port(), Request("GET", path, {}, std::move(authorization)));
    }

    // The log once every request has been answered and logged.
    std::vector<std::string> LogLines() {
        EXPECT_TRUE(daemon_->WaitUntilIdle(std::chrono::seconds(30)));
        return Lines(logText_.str());
    }

    ApiInstallation install_;
    RecordingRunner runner_;
    std::ostringstream logText_;
    RequestLog log_{logText_};
    std::unique_ptr<ApiService> service_;
    std::unique_ptr<HttpDaemon> daemon_;
};

TEST_F(ApiServerTest, OnlyTheKeyOfTheNamedSqlServerLetsARequestRun) {
    Start();
    struct Case {
        const char* Name;
        const char* SqlServer;
        std::optional<std::string> Authorization;
        long Status;
    };
    // 401 is for a request that brings no bearer token, 403 for a token that does not open the
    // named section. The wrong keys include near misses: one with its last character changed and
    // one cut short by a character.
    const Case cases[] = {
        {"no header", "Alpha", std::nullopt, 401},
        {"another scheme", "Alpha", "Basic " + std::string(kAlphaApiKey), 401},
        {"an empty token", "Alpha", "Bearer ", 401},
        {"wrong key", "Alpha", Bearer("alpha-key-0123456789abcdeX"), 403},
        {"a prefix of the key", "Alpha", Bearer("alpha-key-0123456789abcde"), 403},
        {"key of another instance", "Alpha", Bearer(kBetaApiKey), 403},
        {"the administration key", "Alpha", Bearer(kAdminApiKey), 403},
        {"instance without ApiKey", "NoKey", Bearer(kAlphaApiKey), 403},
        {"instance whose key is too short", "Short", Bearer("short-key"), 403},
        {"instance without a section", "Gamma", Bearer(kAlphaApiKey), 403},
        {"empty SqlServer", "", Bearer(kAlphaApiKey), 403},
        {"the right key", "Alpha", Bearer(kAlphaApiKey), 200},
        {"any letter case of the scheme", "Beta", "bearer   " + std::string(kBetaApiKey), 200},
        // The key is checked before the section is validated: the pipeline
        // then reports what is wrong with it.
        {"a section that fails validation", "Broken", Bearer(kAlphaApiKey), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const HttpAnswer answer = Send(json{{"SqlServer", c.SqlServer}}, c.Authorization);
        EXPECT_EQ(answer.Status, c.Status);
        if (c.Status != 200) {
            // 401 and 403 carry the same error number, so the status has to be checked as well.
            EXPECT_EQ(answer.ErrorNumber(), kApiErrorAccessDenied);
        }
        if (c.Status == 401) {
            EXPECT_EQ(answer.Header("WWW-Authenticate"), "Bearer");
        }
    }
    std::vector<std::string> ran;
    for (const SendMailArguments& call : runner_.Calls()) ran.push_back(call.SqlServer);
    // Only the last three cases got past the key. They were sent one after the other, so the order
    // is fixed.
    EXPECT_EQ(ran, (std::vector<std::string>{"Alpha", "Beta", "Broken"}));

    const json refusal = Send(json{{"SqlServer", "Alpha"}}, Bearer(kBetaApiKey)).Json()["error"];
    EXPECT_EQ(refusal["source"], "Pellora.EXE, ApiServer, Authenticate");
    EXPECT_EQ(refusal["description"],
              "Access denied: the API key does not match the ApiKey of section SQL:Alpha. Please check "
              "configuration settings for Pellora.");
}

// The daemon checks the settings files once a request; an edit made between
// two requests is seen by the second, by the key check and by the pipeline alike.
TEST_F(ApiServerTest, AnEditOfTheSettingsIsSeenByTheNextRequest) {
    const InstallFolder home(install_.Root());
    const ServeSettings settings = LoopbackSettings();
    // This pipeline reads the settings itself instead of recording, so the answer shows which
    // state of the file the request ran with.
    service_ = std::make_unique<ApiService>(home, settings, [&](const SendMailArguments& a) {
        INIFile section(home);
        section.LoadSQLIni(a.SqlServer);
        return ResultList{section.GetSetting("PrimaryMailServer")};
    });
    daemon_ = std::make_unique<HttpDaemon>(*service_, settings, log_);
    daemon_->Start();
    std::this_thread::sleep_for(kSettledFileAge * 2);  // so that the kept copies are used
    // Gives the mail server on success and the status as text otherwise, such as "Spare" or "403",
    // so one comparison covers both results.
    const auto mailServerOf = [&](const std::string& key) {
        const HttpAnswer answer = Send(json{{"SqlServer", "Alpha"}}, Bearer(key));
        return answer.Status == 200 ? answer.Json()["rows"][0].get<std::string>() : std::to_string(answer.Status);
    };
    EXPECT_EQ(mailServerOf(kAlphaApiKey), "Main");
    EXPECT_EQ(mailServerOf(kAlphaApiKey), "Main");

    std::string edited = Sections();
    const std::string alpha = "[SQL:Alpha]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Main";
    // Without a match, find would give npos and replace would throw instead of naming the failed
    // condition.
    ASSERT_NE(edited.find(alpha), std::string::npos);
    edited.replace(edited.find(alpha), alpha.size(), "[SQL:Alpha]\r\nConnectionType=Trusted\r\nPrimaryMailServer=Spare");
    install_.WriteSettings(edited);
    // The key is unchanged here, so the request passes the key check and it is the pipeline that
    // must see the edit.
    EXPECT_EQ(mailServerOf(kAlphaApiKey), "Spare");

    const std::string rotated = "alpha-key-fedcba9876543210";
    const std::string alphaKey = ApiInstallation::KeyLine(kAlphaApiKey);
    // Works because KeyLine gives the same line for the same key each time. The first match is
    // Alpha's; Broken has the same line further down and keeps the old key. The edit builds on the
    // previous one, so the mail server stays Spare.
    edited.replace(edited.find(alphaKey), alphaKey.size(), ApiInstallation::KeyLine(rotated));
    install_.WriteSettings(edited);
    // The old key has to fail and the new one to work on the very next requests, without a
    // restart.
    EXPECT_EQ(mailServerOf(kAlphaApiKey), "403");
    EXPECT_EQ(mailServerOf(rotated), "Spare");
}

TEST_F(ApiServerTest, MailEndpointsTakeTheAdministrationKeyOnly) {
    Start();
    EXPECT_EQ(Get("/mail/version", Bearer(kAlphaApiKey)).Status, 403);
    EXPECT_EQ(Get("/mail/path", std::nullopt).Status, 401);
    const HttpAnswer version = Get("/mail/version");
    ASSERT_EQ(version.Status, 200);
    EXPECT_EQ(version.Json()["version"], PELLORA_VERSION);
    const HttpAnswer path = Get("/mail/path");
    ASSERT_EQ(path.Status, 200);
    EXPECT_EQ(path.Json()["path"], install_.Root().string());
}

TEST_F(ApiServerTest, QueueEndpointsTakeTheAdministrationKeyAndABatchId) {
    std::ofstream(install_.Root() / "Queue.xml")
        << R"(<queue><batch runat="nightly" runatdate="12/30/1899 12:00:00 AM"/></queue>)";
    Start();
    const auto post = [&](const std::string& path, const std::string& body, std::optional<std::string> key) {
        return Call(daemon_->Port(), Request("POST", path, body, std::move(key)));
    };
    EXPECT_EQ(post("/queue/clearqueue", R"({"BatchID": "nightly"})", Bearer(kAlphaApiKey)).Status, 403);
    EXPECT_EQ(post("/queue/processqueue", R"({"BatchID": "nightly"})", std::nullopt).Status, 401);
    // The key is right, so the empty object gets as far as the check for BatchID and is answered
    // 400.
    const HttpAnswer missing = post("/queue/processqueue", "{}", Bearer(kAdminApiKey));
    EXPECT_EQ(missing.Status, 400);
    EXPECT_EQ(missing.ErrorNumber(), kApiErrorBadRequest);
    // This request is well formed, so the error comes from the queue itself, with its own number
    // instead of one of the API's.
    const HttpAnswer unknown = post("/queue/processqueue", R"({"BatchID": "weekly"})", Bearer(kAdminApiKey));
    EXPECT_EQ(unknown.ErrorNumber(), 50002);
    EXPECT_EQ(unknown.Json()["error"]["description"], "Queue file does not have a batch with ID weekly");
    const HttpAnswer cleared = post("/queue/clearqueue", R"({"BatchID": "nightly"})", Bearer(kAdminApiKey));
    ASSERT_EQ(cleared.Status, 200);
    EXPECT_EQ(cleared.Json()["rows"], json::array({"Queue Cleared"}));
    // The file is read back, as the answer alone would not prove that the batch is gone.
    EXPECT_EQ(ReadFile(install_.Root() / "Queue.xml").find("nightly"), std::string::npos);
}

TEST_F(ApiServerTest, ArgumentsArriveByNameAndAbsentOrNullOnesTakeTheProcedureDefaults) {
    Start();
    // No two texts are alike, so swapped arguments would show up below. The switches are all true
    // while their default is false, so a dropped one would show as well.
    const json all = {
        {"Recipients", "a@example.com"}, {"Subject", "S"}, {"Message", "M"}, {"SqlServer", "Alpha"},
        {"CopyRecipients", "c@example.com"}, {"BlindCopyRecipients", "b@example.com"}, {"ReplyTo", "r@example.com"},
        {"Query", "select 1"}, {"Attachments", "/x/y.csv"}, {"AttachResults", true}, {"NoOutput", true},
        {"NoHeader", true}, {"Width", 80}, {"Separator", ","}, {"EchoError", true}, {"DbUse", "sales"},
        {"SetUser", "clerk"}, {"Timeout", 5}, {"FromAddress", "f@example.com"}, {"MessageFormat", "html"},
        {"AttachmentFormat", "txt"}, {"Stylesheet", "default.css"}, {"CallMode", "resultset"},
        {"PDFDefinition", "p"}, {"XLSDefinition", "x"}, {"DOCDefinition", "d"}, {"OnePerRecipient", true},
        {"ZipAttachments", true}, {"ZipDefinition", "z"}, {"Queue", "q"}, {"QueueDefinition", "qd"},
        {"CallingUser", "caller"}, {"CallingDb", "callerdb"}, {"SPID", 2147483647}, {"ContentPath", "cp"},
        {"ContentPathDefinition", "cpd"}, {"MergeFromQuery", 2}, {"MergeFromQueryDefinition", "m"},
        {"AnsiAttachment", "true"}, {"Importance", 2}, {"EmailWhenEmpty", "FALSE"}, {"ExceptionMode", "continue"}};
    // A name listed twice would be merged into one member, so the size proves 42 different
    // arguments. The comparisons below cover them all: 9 + 6 + 4 + 1 + 11 + 11.
    ASSERT_EQ(all.size(), 42u);
    ASSERT_EQ(Send(all).Status, 200);
    // Width and CallMode are null here and the rest is absent; both must end as the default.
    ASSERT_EQ(Send(json{{"SqlServer", "Alpha"}, {"Width", nullptr}, {"CallMode", nullptr}}).Status, 200);

    const std::vector<SendMailArguments> calls = runner_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    const SendMailArguments& a = calls[0];
    EXPECT_EQ(std::tie(a.Recipients, a.Subject, a.Message, a.SqlServer, a.CopyRecipients, a.BlindCopyRecipients,
                       a.ReplyTo, a.Query, a.Attachments),
              std::make_tuple("a@example.com", "S", "M", "Alpha", "c@example.com", "b@example.com", "r@example.com",
                              "select 1", "/x/y.csv"));
    EXPECT_TRUE(a.AttachResults && a.NoOutput && a.NoHeader && a.EchoError && a.OnePerRecipient && a.ZipAttachments);
    EXPECT_EQ(std::tie(a.Width, a.Timeout, a.MergeFromQuery, a.Importance),
              std::make_tuple(std::int16_t{80}, std::int16_t{5}, std::int16_t{2}, std::int16_t{2}));
    // The largest 32-bit value: SPID is wider than the 16-bit numbers above.
    EXPECT_EQ(a.SPID, 2147483647);
    EXPECT_EQ(std::tie(a.Separator, a.DbUse, a.SetUser, a.FromAddress, a.MessageFormat, a.AttachmentFormat,
                       a.Stylesheet, a.CallMode, a.PDFDefinition, a.XLSDefinition, a.DOCDefinition),
              std::make_tuple(",", "sales", "clerk", "f@example.com", "html", "txt", "default.css", "resultset", "p",
                              "x", "d"));
    EXPECT_EQ(std::tie(a.ZipDefinition, a.Queue, a.QueueDefinition, a.CallingUser, a.CallingDb, a.ContentPath,
                       a.ContentPathDefinition, a.MergeFromQueryDefinition, a.AnsiAttachment, a.EmailWhenEmpty,
                       a.ExceptionMode),
              std::make_tuple("z", "q", "qd", "caller", "callerdb", "cp", "cpd", "m", "true", "FALSE", "continue"));

    // Only SqlServer given: everything else is what the procedure passes for a left-out argument.
    const SendMailArguments& d = calls[1];
    // Numbers and modes are compared with fixed values, so a changed default in the struct is
    // noticed. The remaining texts are compared with a default-constructed object.
    const SendMailArguments defaults;
    EXPECT_EQ(d.Width, -1);
    EXPECT_EQ(d.Timeout, -1);
    EXPECT_EQ(d.CallMode, "mail");
    EXPECT_EQ(d.Importance, 1);
    EXPECT_EQ(d.MergeFromQuery, 0);
    EXPECT_EQ(d.EmailWhenEmpty, "DEFAULT");
    EXPECT_EQ(d.ExceptionMode, "DEFAULT");
    EXPECT_FALSE(d.AttachResults || d.NoOutput || d.NoHeader || d.EchoError || d.OnePerRecipient || d.ZipAttachments);
    EXPECT_EQ(std::tie(d.Recipients, d.Query, d.MessageFormat, d.AnsiAttachment, d.CallingUser),
              std::tie(defaults.Recipients, defaults.Query, defaults.MessageFormat, defaults.AnsiAttachment,
                       defaults.CallingUser));
}

TEST_F(ApiServerTest, MalformedBodiesAreRefusedWithTheReasonAndNothingRuns) {
    Start();
    struct Case {
        const char* Name;
        std::string Body;
        const char* DescriptionPart;
    };
    const Case cases[] = {
        {"not JSON", "{\"SqlServer\": ", "not valid JSON"},
        {"not an object", "[\"Alpha\"]", "must be a JSON object"},
        {"an unknown name", R"({"SqlServer":"Alpha","recipients":"a@example.com"})", "Unknown argument \"recipients\""},
        {"a number as text", R"({"SqlServer":"Alpha","Width":"80"})", "Argument Width must be a whole number"},
        {"beyond 16 bits", R"({"SqlServer":"Alpha","Timeout":32768})", "from -32768 to 32767, not 32768"},
        {"beyond 32 bits", R"({"SqlServer":"Alpha","SPID":2147483648})", "Argument SPID must be a whole number"},
        {"a fraction", R"({"SqlServer":"Alpha","Importance":1.5})", "Argument Importance"},
        {"a Boolean as a number", R"({"SqlServer":"Alpha","NoOutput":1})", "Argument NoOutput must be true or false"},
        {"a text as a number", R"({"SqlServer":"Alpha","Subject":5})", "Argument Subject must be a string"},
        {"nested values", R"({"SqlServer":"Alpha","Subject":[[["x"]]]})", "nested too deeply"},
        {"a NUL in a text", R"({"SqlServer":"Alpha","Subject":"Sales\u0000 cut here"})",
         "Argument Subject must not contain a NUL character."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const HttpAnswer answer =
            Call(daemon_->Port(), Request("POST", "/message/sendmailmssql", c.Body, Bearer(kAlphaApiKey)));
        EXPECT_EQ(answer.Status, 400);
        EXPECT_EQ(answer.ErrorNumber(), kApiErrorBadRequest);
        EXPECT_NE(answer.Json()["error"]["description"].get<std::string>().find(c.DescriptionPart),
                  std::string::npos)
            << answer.Body;
    }
    EXPECT_TRUE(runner_.Calls().empty());
    // An unknown path gives 404, a known path with the wrong method 405. The key is a valid one in
    // both, so neither answer is a refusal for the key.
    EXPECT_EQ(Call(daemon_->Port(), Request("POST", "/message/nosuch", "{}", Bearer(kAlphaApiKey))).Status, 404);
    EXPECT_EQ(Get("/message/sendmailmssql", Bearer(kAlphaApiKey)).Status, 405);
}

// The key is checked before the body: a caller without the right key gets
// 401 or 403 whatever it sends, never what is wrong with its body.
TEST_F(ApiServerTest, TheKeyIsCheckedBeforeTheBody) {
    Start();
    // The first body cannot be parsed, the second names Alpha but has a bad argument, and the
    // third has a SqlServer that is no text, so no section can be taken from it.
    const std::string notJson = "{\"SqlServer\": ", badArgument = R"({"SqlServer":"Alpha","Width":"80"})",
                      noSection = R"({"SqlServer":5})";
    struct Case {
        const char* Name;
        const char* Path;
        std::string Body;
        std::optional<std::string> Authorization;
        long Status;
    };
    // The section decides which key counts. With Beta's key, the body that names Alpha gives 403,
    // because the section could be read and its key does not match. The same key with the
    // unparsable body gives 400: there is no section to check against, and holding a key of the
    // installation is enough.
    const Case cases[] = {
        {"no key, not JSON", "/message/sendmailmssql", notJson, std::nullopt, 401},
        {"no key, a bad argument", "/message/sendmailmssql", badArgument, std::nullopt, 401},
        {"a wrong key, not JSON", "/message/sendmailmssql", notJson, Bearer("wrong-key-0123456789abcdef"), 403},
        {"a wrong key, no section", "/message/sendmailmssql", noSection, Bearer("wrong-key-0123456789abcdef"), 403},
        {"another section's key, a bad argument", "/message/sendmailmssql", badArgument, Bearer(kBetaApiKey), 403},
        {"no key, mail", "/mail/send", notJson, std::nullopt, 401},
        {"an instance key, mail", "/mail/send", R"({"Subject":5})", Bearer(kAlphaApiKey), 403},
        {"no key, queue", "/queue/processqueue", notJson, std::nullopt, 401},
        {"an instance key, queue", "/queue/clearqueue", "{}", Bearer(kAlphaApiKey), 403},
        // A caller holding a key of this installation learns what is wrong.
        {"the section's key, a bad argument", "/message/sendmailmssql", badArgument, Bearer(kAlphaApiKey), 400},
        {"some key, not JSON", "/message/sendmailmssql", notJson, Bearer(kBetaApiKey), 400},
        {"some key, no section", "/message/sendmailmssql", noSection, Bearer(kAlphaApiKey), 400},
        {"the administration key, queue", "/queue/clearqueue", "{}", Bearer(kAdminApiKey), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const HttpAnswer answer = Call(daemon_->Port(), Request("POST", c.Path, c.Body, c.Authorization));
        EXPECT_EQ(answer.Status, c.Status) << answer.Body;
        EXPECT_EQ(answer.ErrorNumber(), c.Status == 400 ? kApiErrorBadRequest : kApiErrorAccessDenied) << answer.Body;
        // Neither word may appear in a refusal, or a caller without the key would learn something
        // about how its body was read.
        if (c.Status != 400) {
            EXPECT_EQ(answer.Body.find("JSON"), std::string::npos) << answer.Body;
            EXPECT_EQ(answer.Body.find("Argument"), std::string::npos) << answer.Body;
        }
    }
    EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(ApiServerTest, ResultRowsAndFailuresComeBackAsJson) {
    Start();
    // The row of a single blank has to come through as it is, neither trimmed nor dropped.
    runner_.Answer({"a", " ", "b"});
    const HttpAnswer rows = Send(json{{"SqlServer", "Alpha"}});
    EXPECT_EQ(rows.Status, 200);
    EXPECT_EQ(rows.Json(), (json{{"rows", {"a", " ", "b"}}}));
    EXPECT_EQ(rows.Header("Content-Type"), "application/json; charset=utf-8");

    runner_.Answer({});
    EXPECT_EQ(Send(json{{"SqlServer", "Alpha"}}).Json(), (json{{"rows", json::array()}}));

    // Comes last, because the failure stays set. An error of the pipeline gives 500, and its
    // number, source, description and details go out unchanged as four members.
    runner_.FailWith(PelloraError(50004, "Pellora.EXE, INIFile, LoadSQLIni, t:Load INI",
                                  "Parameter PrimaryMailServer is required.", "details"));
    const HttpAnswer failure = Send(json{{"SqlServer", "Alpha"}});
    EXPECT_EQ(failure.Status, 500);
    EXPECT_EQ(failure.Json(), (json{{"error",
                                     {{"number", 50004},
                                      {"source", "Pellora.EXE, INIFile, LoadSQLIni, t:Load INI"},
                                      {"description", "Parameter PrimaryMailServer is required."},
                                      {"details", "details"}}}}));
}

TEST_F(ApiServerTest, PastTheWorkersAndTheWaitingRequestsCallersAreToldBusyAtOnce) {
    ServeSettings settings = LoopbackSettings();
    // Three requests fit: two run and one waits, so a fourth is turned away. The wait of 60 s
    // keeps the waiting one from giving up in the middle of the test.
    settings.Workers = 2;
    settings.Waiting = 1;
    settings.WaitSeconds = 60;
    Start(settings);
    runner_.Hold();
    std::vector<std::future<HttpAnswer>> running;
    for (int i = 0; i < 2; ++i)
        running.push_back(std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); }));
    // Both workers have to be taken first, or the third request could run instead of wait.
    ASSERT_TRUE(runner_.WaitEntered(2));
    auto waiting = std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); });
    // The gate's count is polled for up to about 30 s. Without this, one of the next requests
    // might take the waiting place itself and block instead of being refused.
    for (int i = 0; i < 3000 && service_->Gate().Waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service_->Gate().Waiting(), 1);

    // Both workers are held and one request waits: the next ones are answered
    // while the held ones are still running.
    for (int i = 0; i < 3; ++i) {
        const HttpAnswer busy = Send(json{{"SqlServer", "Alpha"}});
        EXPECT_EQ(busy.Status, 503);
        EXPECT_EQ(busy.ErrorNumber(), kApiErrorBusy);
        EXPECT_EQ(busy.Header("Retry-After"), "1");
    }
    EXPECT_EQ(service_->Gate().Running(), 2);
    runner_.Release();
    for (auto& request : running) EXPECT_EQ(request.get().Status, 200);
    EXPECT_EQ(waiting.get().Status, 200);
    // The two held requests and the waiting one ran; the three refused did not reach the pipeline.
    EXPECT_EQ(runner_.Calls().size(), 3u);
}

TEST_F(ApiServerTest, AWaitingRequestGivesUpAfterItsWait) {
    ServeSettings settings = LoopbackSettings();
    settings.Workers = 1;
    // With four places to wait and one request in need of one, a busy answer can only mean that
    // the wait of 1 s ran out.
    settings.Waiting = 4;
    settings.WaitSeconds = 1;
    Start(settings);
    runner_.Hold();
    auto held = std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); });
    ASSERT_TRUE(runner_.WaitEntered(1));
    // This call blocks for about that second, then comes back busy while the worker is still held.
    EXPECT_EQ(Send(json{{"SqlServer", "Alpha"}}).ErrorNumber(), kApiErrorBusy);
    runner_.Release();
    EXPECT_EQ(held.get().Status, 200);
    // Giving up has to leave no place taken, so the next request runs.
    EXPECT_EQ(Send(json{{"SqlServer", "Alpha"}}).Status, 200);
}

TEST_F(ApiServerTest, BodiesOverTheLimitAreRefusedWhetherTheirLengthIsDeclaredOrNot) {
    ServeSettings settings = LoopbackSettings();
    settings.MaxBodyBytes = 1024;
    Start(settings);
    // dump() writes no blanks: the bodies are 5034 and 934 bytes long, one well over the limit of
    // 1024 and one under it.
    const std::string large = json{{"SqlServer", "Alpha"}, {"Message", std::string(5000, 'x')}}.dump();
    const std::string small = json{{"SqlServer", "Alpha"}, {"Message", std::string(900, 'x')}}.dump();
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        HttpCall call = Request("POST", "/message/sendmailmssql", large, Bearer(kAlphaApiKey));
        // A chunked body declares no length, so the limit must be applied while it arrives; with
        // Content-Length the size is known from the headers.
        call.Chunked = chunked;
        const HttpAnswer refused = Call(daemon_->Port(), call);
        EXPECT_EQ(refused.Status, 413);
        EXPECT_EQ(refused.ErrorNumber(), kApiErrorBodyTooLarge);
        call.Body = small;
        EXPECT_EQ(Call(daemon_->Port(), call).Status, 200);
    }
    EXPECT_EQ(runner_.Calls().size(), 2u);
}

TEST_F(ApiServerTest, EveryRequestLeavesOneEscapedLogLineWithoutAnyKey) {
    Start();
    // One request that runs, one refused for its key and one that is not JSON: each must leave a
    // line. The line break in CallingUser would start a second line if it were written as it is.
    const HttpAnswer answers[] = {
        Send(json{{"SqlServer", "Alpha"}, {"CallingUser", "clerk\nforged line"}}),
        Send(json{{"SqlServer", "Alpha"}}, Bearer(kBetaApiKey)),
        Call(daemon_->Port(), Request("POST", "/message/sendmailmssql", "{", Bearer(kAlphaApiKey))),
    };
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u) << logText_.str();

    // A dot does not match a line break, and regex_match needs the whole line, so anything added
    // before or after breaks the shape. The GUID is 36 characters long, in upper case and in
    // braces.
    const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z request=\{[0-9A-F-]{36}\} )"
                           R"(endpoint="POST /message/sendmailmssql" sql_server="[^"]*" calling_user=".*" )"
                           R"(status=\d{3} outcome=".*" duration_ms=\d+$)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // Lines are written as answers go out, so they are found by the GUID each answer carries.
    auto lineOf = [&](const HttpAnswer& answer) {
        // Without the header, "?" is searched for, which no GUID contains. The result is then an
        // empty text, and the checks below fail in place of an exception.
        const std::string guid = "request=" + answer.Header("X-Pellora-Request").value_or("?") + " ";
        for (const std::string& line : lines)
            if (line.find(guid) != std::string::npos) return line;
        return std::string();
    };
    // In the raw literal \n is a backslash and an n: the line break has to be escaped in the log.
    EXPECT_NE(lineOf(answers[0]).find(R"(calling_user="clerk\nforged line" status=200 outcome="ok, 1 row")"),
              std::string::npos);
    EXPECT_NE(lineOf(answers[1]).find("status=403"), std::string::npos);
    EXPECT_NE(lineOf(answers[1]).find("wrong key for SQL:Alpha"), std::string::npos);
    EXPECT_NE(lineOf(answers[2]).find("status=400 outcome=\"error 50903"), std::string::npos);
    // The third piece is part of the key's line in the settings file, so the stored form must stay
    // out of the log like the keys themselves.
    for (const std::string& secret : {std::string(kAlphaApiKey), std::string(kBetaApiKey),
                                      ApiInstallation::KeyLine(kAlphaApiKey).substr(7, 20)})
        EXPECT_EQ(logText_.str().find(secret), std::string::npos) << secret;
}

TEST_F(ApiServerTest, StoppingRefusesNewConnectionsAndLetsTheRequestUnderWayFinish) {
    Start();
    const int port = daemon_->Port();
    runner_.Hold();
    auto underWay = std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); });
    ASSERT_TRUE(runner_.WaitEntered(1));
    daemon_->StopListening();
    EXPECT_EQ(Call(port, Request("GET", "/mail/version", {}, Bearer(kAdminApiKey))).Transport, CURLE_COULDNT_CONNECT);
    // The held request still counts, so this has to time out; after the release the daemon turns
    // idle.
    EXPECT_FALSE(daemon_->WaitUntilIdle(std::chrono::milliseconds(100)));
    runner_.Release();
    EXPECT_EQ(underWay.get().Status, 200);
    EXPECT_TRUE(daemon_->WaitUntilIdle(std::chrono::seconds(30)));
    daemon_->Stop();
}

// A stop without the wait first: the request's connection is parked while the
// pipeline runs elsewhere, so the stop must wait for it rather than end the
// library under it, and the answer still goes out.
TEST_F(ApiServerTest, StoppingAtOnceStillWaitsForTheRequestUnderWayAndAnswersIt) {
    Start();
    runner_.Hold();
    auto underWay = std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); });
    ASSERT_TRUE(runner_.WaitEntered(1));
    // Stop blocks until the request is done, so it needs a thread of its own; called here
    // directly, it would keep the Release below from being reached.
    auto stopped = std::async(std::launch::async, [&] { daemon_->Stop(); });
    // Running out of time is the expected result: after 200 ms the stop is still waiting.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    runner_.Release();
    stopped.get();
    const HttpAnswer answer = underWay.get();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Json()["rows"], json::array({"Mail sent"}));
}

TEST_F(ApiServerTest, AUnixSocketServesBesideTheTcpPortAndReplacesAStaleOne) {
    ServeSettings settings = LoopbackSettings();
    settings.Socket = install_.Root() / "pellora.sock";
    // What a killed daemon leaves: a socket file nobody listens on.
    {
        // bind creates the socket file and close leaves it behind, so the daemon finds a file but
        // no listener.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and its last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, settings.Socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    Start(settings);
    HttpCall call = Request("GET", "/mail/version", {}, Bearer(kAdminApiKey));
    call.UnixSocket = settings.Socket.string();
    EXPECT_EQ(Call(0, call).Status, 200);
    EXPECT_EQ(Get("/mail/version").Status, 200);

    // A second daemon on the same socket is refused while the first lives.
    std::ostringstream otherLog;
    RequestLog other(otherLog);
    ServeSettings socketOnly = settings;
    // No TCP port, so the socket is the only thing the two daemons can compete for.
    socketOnly.Port.reset();
    HttpDaemon second(*service_, socketOnly, other);
    try {
        second.Start();
        ADD_FAILURE() << "a second daemon started on a live socket";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.Number(), kApiErrorServeSetting);
        EXPECT_NE(e.Description().find("another daemon is listening there"), std::string::npos);
    }
    daemon_->Stop();
    // An orderly stop removes the socket file, unlike the killed daemon above.
    EXPECT_FALSE(std::filesystem::exists(settings.Socket));
}

TEST_F(ApiServerTest, ARegularFileWhereTheSocketShouldBeIsLeftAloneAndRefused) {
    ServeSettings settings = LoopbackSettings();
    settings.Socket = install_.Folder().Write("pellora.sock", "keep me");
    // A stale socket is replaced, but a regular file is not: Start throws and the contents stay.
    EXPECT_THROW(Start(settings), ApiError);
    EXPECT_EQ(ReadFile(settings.Socket), "keep me");
}

TEST_F(ApiServerTest, WithACertificateTheLoopbackPortSpeaksHttpsOnly) {
    const TestCertificate& certificate = TestCertificate::Get();
    ServeSettings settings = LoopbackSettings();
    settings.Certificate = certificate.Certificate;
    settings.CertificateKey = certificate.Key;
    Start(settings);
    HttpCall call = Request("GET", "/mail/version", {}, Bearer(kAdminApiKey));
    // The client is given the server's own certificate as its authority, so it can verify the
    // connection.
    call.CaFile = certificate.Certificate.string();
    const HttpAnswer secure = Call(daemon_->Port(), call);
    EXPECT_EQ(secure.Transport, CURLE_OK);
    EXPECT_EQ(secure.Status, 200);
    EXPECT_NE(Get("/mail/version").Status, 200);
}

// A raw TCP connection to the daemon, for callers that do not finish
// their request.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL, because the daemon may have closed already and SIGPIPE would end the whole
    // test program. Errors are not reported here; the end of the connection is seen by EndedWithin
    // or ReadAnswer.
    void Send(std::string_view text) const { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Whether the daemon ends the connection within `limit` (reading and
    // dropping whatever it sends first).
    bool EndedWithin(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            pollfd wait{fd_, POLLIN, 0};
            // The time left is taken anew in each round, so data that keeps coming does not extend
            // the limit. The cast rounds down: with 0.4 ms left it gives 0, and the 1 added below
            // keeps poll from spinning.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (::poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buffer[512];
            // 0 is an orderly close and -1 an error such as a reset; both count as ended.
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
        }
        return false;
    }
    // Whether the daemon has ended the connection by now (no wait).
    bool HasEnded() const {
        // An ended connection reads as ready and then yields 0 bytes, time after time, so this can
        // be asked repeatedly. Data that is waiting is read and dropped, up to 512 bytes, and
        // means not ended.
        pollfd wait{fd_, POLLIN, 0};
        char buffer[512];
        return ::poll(&wait, 1, 0) > 0 && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
    }
    // One whole answer, its headers and its Content-Length bytes of body;
    // nullopt when the connection ends first.
    std::optional<std::string> ReadAnswer() const {
        std::string text;
        std::size_t headerEnd = std::string::npos;
        std::size_t length = 0;
        // The length is unknown until the headers are complete. Then, with the blank line found at
        // 120 and a Content-Length of 22, 120 + 4 + 22 = 146 bytes are needed; the 4 is the
        // \r\n\r\n itself.
        while (headerEnd == std::string::npos || text.size() < headerEnd + 4 + length) {
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return std::nullopt;
            text.append(buffer, static_cast<std::size_t>(got));
            // The headers are parsed once, in the round that completes them; later rounds only
            // collect the body.
            if (headerEnd != std::string::npos || (headerEnd = text.find("\r\n\r\n")) == std::string::npos) continue;
            std::smatch declared;
            const std::string headers = text.substr(0, headerEnd);
            // Without a Content-Length the length stays 0 and the answer ends with its headers.
            if (std::regex_search(headers, declared, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
                length = std::stoul(declared[1]);
        }
        return text;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A complete request without a Connection header, which in HTTP/1.1 means the connection is kept.
// Content-Length is the exact size of the body, 22 bytes here; a larger value would leave the
// daemon waiting, a smaller one would leave bytes over for the next request.
std::string RawSendMailRequest() {
    const std::string body = R"({"SqlServer": "Alpha"})";
    return "POST /message/sendmailmssql HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(kAlphaApiKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Succeeded(const std::optional<std::string>& answer) { return answer && answer->rfind("HTTP/1.1 200 ", 0) == 0; }

bool ClosesConnection(const std::string& answer) {
    return std::regex_search(answer.substr(0, answer.find("\r\n\r\n")),
                             std::regex("\r\nConnection: *close", std::regex::icase));
}

// The keep-alive limits of a test; the library's own inactivity limit is
// pushed out of the way, so that only the limit under test can end a
// connection within a failure deadline.
ServeSettings KeepAliveSettings(int idleSeconds, int requests, int connections) {
    // A test sets the limit it is about low and the others high enough not to interfere, such as 1
    // s of idle time with 100 requests and 64 connections.
    ServeSettings settings = LoopbackSettings();
    settings.RequestSeconds = 60;
    settings.KeepAliveSeconds = idleSeconds;
    settings.KeepAliveRequests = requests;
    settings.KeepAliveConnections = connections;
    return settings;
}

// Failure deadlines only: a connection has RequestSeconds (5 s) to deliver
// its request, the library used to allow 30 s of silence.
constexpr std::chrono::seconds kWellPastTheRequestTime{20};

TEST_F(ApiServerTest, SilentConnectionsNeitherHoldOffARequestNorStayOpen) {
    Start();
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<RawConnection>(daemon_->Port()));
        ASSERT_TRUE(silent.back()->Connected());
    }
    // While all 200 are open a real request is served, well before any of
    // them could have been closed for their silence.
    auto request = std::async(std::launch::async, [&] { return Send(json{{"SqlServer", "Alpha"}}); });
    // A timeout here would mean that the silent connections hold the request off. It is checked
    // before get(), which would wait without a limit.
    ASSERT_EQ(request.wait_for(std::chrono::seconds(kWellPastTheRequestTime)), std::future_status::ready);
    EXPECT_EQ(request.get().Status, 200);
    for (const auto& connection : silent) ASSERT_TRUE(connection->EndedWithin(kWellPastTheRequestTime));
}

TEST_F(ApiServerTest, ARequestTricklingInIsCutOffAtItsTimeWhateverItSends) {
    Start();
    const std::string headers = "POST /message/sendmailmssql HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " + std::string(kAlphaApiKey) + "\r\n";
    struct Case {
        const char* Name;
        std::string Start;  // then one byte every 200 ms, never the end
    };
    // The first case never sends the blank line that ends the headers. The second declares a body
    // of 1000 bytes and starts with 15; at one byte every 200 ms, 20 s add about 100, so it cannot
    // complete either.
    const Case cases[] = {
        {"in the headers", headers + "X-Slow: "},
        {"in the body", headers + "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"SqlServer\": \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawConnection slow(daemon_->Port());
        ASSERT_TRUE(slow.Connected());
        slow.Send(c.Start);
        const auto end = std::chrono::steady_clock::now() + kWellPastTheRequestTime;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < end) {
            slow.Send("a");
            // Serves as the pause between two bytes. There is no long silence, so only a limit on
            // the whole time can end this connection.
            ended = slow.EndedWithin(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(ApiServerTest, AKeptConnectionCarriesRequestsUpToItsLimitAndTheLastAnswerClosesIt) {
    Start(KeepAliveSettings(60, 3, 64));
    RawConnection caller(daemon_->Port());
    ASSERT_TRUE(caller.Connected());
    for (int request = 1; request <= 3; ++request) {
        SCOPED_TRACE(request);
        caller.Send(RawSendMailRequest());
        const std::optional<std::string> answer = caller.ReadAnswer();
        ASSERT_TRUE(Succeeded(answer)) << answer.value_or("(connection ended)");
        // The caller is told in advance: answers 1 and 2 keep the connection, the third carries
        // Connection: close.
        EXPECT_EQ(ClosesConnection(*answer), request == 3) << *answer;
    }
    EXPECT_TRUE(caller.EndedWithin(kWellPastTheRequestTime));
    EXPECT_EQ(runner_.Calls().size(), 3u);
}

TEST_F(ApiServerTest, WithoutKeepAliveEveryAnswerClosesItsConnection) {
    // Each case switches keep-alive off by a single limit and leaves the other two generous.
    const std::pair<const char*, ServeSettings> cases[] = {
        {"ApiKeepAliveSeconds=0", KeepAliveSettings(0, 100, 64)},
        {"ApiKeepAliveRequests=1", KeepAliveSettings(60, 1, 64)},
        {"ApiKeepAliveConnections=0", KeepAliveSettings(60, 100, 0)},
    };
    for (const auto& [name, settings] : cases) {
        SCOPED_TRACE(name);
        // Comes before Start, which replaces the service: the old daemon would otherwise outlive
        // the service it was built on.
        daemon_.reset();
        Start(settings);
        RawConnection caller(daemon_->Port());
        caller.Send(RawSendMailRequest());
        const std::optional<std::string> answer = caller.ReadAnswer();
        ASSERT_TRUE(Succeeded(answer));
        EXPECT_TRUE(ClosesConnection(*answer));
        EXPECT_TRUE(caller.EndedWithin(kWellPastTheRequestTime));
    }
}

// The library's inactivity limit is 60 s here: only the idle time of 1 s can
// end these connections within the failure deadline, the second one even
// though it keeps sending the headers of a next request.
TEST_F(ApiServerTest, AKeptConnectionIsClosedOnceItsIdleTimeRunsOut) {
    Start(KeepAliveSettings(1, 100, 64));
    RawConnection idle(daemon_->Port());
    RawConnection trickling(daemon_->Port());
    // Both first complete a request, as the idle time concerns a connection kept after an answer.
    for (RawConnection* caller : {&idle, &trickling}) {
        caller->Send(RawSendMailRequest());
        const std::optional<std::string> answer = caller->ReadAnswer();
        ASSERT_TRUE(Succeeded(answer));
        ASSERT_FALSE(ClosesConnection(*answer));
    }
    // The blank line that ends the headers is left out, so this stays an unfinished request.
    trickling.Send("POST /message/sendmailmssql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    const auto end = std::chrono::steady_clock::now() + kWellPastTheRequestTime;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        trickling.Send("a");
        ended = trickling.EndedWithin(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(idle.EndedWithin(kWellPastTheRequestTime));
    EXPECT_EQ(runner_.Calls().size(), 2u);
}

// One worker, nobody may wait, four idle connections kept at most: ten
// callers that keep theirs leave four open, and a new caller still runs at once.
TEST_F(ApiServerTest, IdleKeptConnectionsPastTheirShareMakeRoomAndNeverHoldOffANewCaller) {
    ServeSettings settings = KeepAliveSettings(60, 100, 4);
    settings.Workers = 1;
    settings.Waiting = 0;
    Start(settings);
    std::vector<std::unique_ptr<RawConnection>> callers;
    // Each answer is read before the next caller connects, so one worker is enough although nobody
    // may wait.
    for (int i = 0; i < 10; ++i) {
        callers.push_back(std::make_unique<RawConnection>(daemon_->Port()));
        callers.back()->Send(RawSendMailRequest());
        const std::optional<std::string> answer = callers.back()->ReadAnswer();
        ASSERT_TRUE(Succeeded(answer));
        // The answer still promises to keep the connection; it is closed later, when further
        // callers push it out.
        ASSERT_FALSE(ClosesConnection(*answer));
    }
    const auto endedCount = [&] {
        return std::count_if(callers.begin(), callers.end(), [](const auto& caller) { return caller->HasEnded(); });
    };
    const auto end = std::chrono::steady_clock::now() + kWellPastTheRequestTime;
    // 10 kept connections less the 4 allowed leaves 6 to be closed. That may happen some time
    // after the answers, hence the polling.
    while (endedCount() < 6 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(endedCount(), 6);
    for (const auto& caller : callers) {
        // The four that remain have to be usable for another request, not just open.
        if (caller->HasEnded()) continue;
        caller->Send(RawSendMailRequest());
        EXPECT_TRUE(Succeeded(caller->ReadAnswer()));
    }
    EXPECT_EQ(Send(json{{"SqlServer", "Alpha"}}).Status, 200);
    // 10 first requests, 4 repeats and 1 new caller.
    EXPECT_EQ(runner_.Calls().size(), 15u);
}

TEST_F(ApiServerTest, StoppingEndsKeptConnectionsWhetherIdleOrAnswering) {
    Start(KeepAliveSettings(60, 100, 64));
    RawConnection idle(daemon_->Port());
    RawConnection answering(daemon_->Port());
    idle.Send(RawSendMailRequest());
    ASSERT_TRUE(Succeeded(idle.ReadAnswer()));
    // Only after the idle caller has its answer, or its request would be held as well.
    runner_.Hold();
    answering.Send(RawSendMailRequest());
    // 2, because the first request of the idle connection counts too.
    ASSERT_TRUE(runner_.WaitEntered(2));
    daemon_->StopListening();
    EXPECT_TRUE(idle.EndedWithin(kWellPastTheRequestTime));
    runner_.Release();
    const std::optional<std::string> last = answering.ReadAnswer();
    ASSERT_TRUE(Succeeded(last));
    EXPECT_TRUE(ClosesConnection(*last));
    EXPECT_TRUE(answering.EndedWithin(kWellPastTheRequestTime));
}

// Adds a mail server to talk to. /mail/send does not go through runner_, so here real mail is
// built and sent to smtp_. smtp_ is destroyed before the members of the base class, but TearDown
// has dropped the daemon by then.
class ApiMailTest : public ApiServerTest {
protected:
    void StartWithMailServer(const std::string& adminExtra = {}) {
        smtp_ = std::make_unique<SmtpServer>();
        install_.WriteSettings(Sections(adminExtra) + "[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\n" +
                               "RemoteServerPort=" + std::to_string(smtp_->Port()) +
                               "\r\nConnectionTimeout=5\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n");
        Start();
    }
    HttpAnswer MailSend(const json& arguments) {
        return Call(daemon_->Port(), Request("POST", "/mail/send", arguments.dump(), Bearer(kAdminApiKey)));
    }
    std::unique_ptr<SmtpServer> smtp_;
};

TEST_F(ApiMailTest, MailSendDeliversThroughTheRealMailClass) {
    StartWithMailServer();
    const HttpAnswer answer = MailSend({{"Recipients", "to@example.com"},
                                        {"Subject", "Figures"},
                                        {"Message", "<p>Totals</p>"},
                                        {"CopyRecipients", "cc@example.com"},
                                        {"MailServer", "Main"},
                                        {"MessageFormat", "html"},
                                        {"Importance", 2}});
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(answer.Json()["sent"], true);
    EXPECT_EQ(answer.Json()["exceptions"], json::array());
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Recipients, (std::vector<std::string>{"to@example.com", "cc@example.com"}));
    EXPECT_EQ(received[0].Message.Header("Subject"), "Figures");
    EXPECT_EQ(received[0].Message.Header("Importance"), "high");
    const MimeNode* html = received[0].Message.Find("text/html");
    ASSERT_NE(html, nullptr);
    EXPECT_NE(html->Body.find("<p>Totals</p>"), std::string::npos);
}

// The value of the metrics line that starts with `series` followed by a
// blank; -1 when there is none.
double MetricValue(const std::string& text, const std::string& series) {
    // The blank after the name keeps a longer name with the same beginning from matching:
    // pellora_queue_units would not find pellora_queue_units_total. None of the values tested can
    // be negative, so a -1 makes the comparison fail.
    for (const std::string& line : Lines(text))
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

TEST_F(ApiMailTest, HealthNeedsNoKeyAndMetricsMoveWithRealRequests) {
    // One unit waits in the queue since the first day of 2000; a second batch failed.
    std::ofstream(install_.Root() / "Queue.xml")
        << R"(<queue><batch runat="nightly" runatdate="12/30/1899 12:00:00 AM"><task recipient="a@example.com" )"
           R"(title="t"><unit guid="g" subject="s" date="1/1/2000 12:00:00 AM"/></task></batch>)"
           R"(<batch runat="weekly" error="1 digest could not be sent" errordate="1/2/2000 12:00:00 AM">)"
           R"(<task recipient="b@example.com" title="t" status="Emailed on 1/2/2000 12:00:00 AM"/></batch></queue>)";
    StartWithMailServer();
    const HttpAnswer health = Get("/health", std::nullopt);
    ASSERT_EQ(health.Status, 200) << health.Body;
    EXPECT_EQ(health.Json()["status"], "serving");
    EXPECT_EQ(health.Json()["version"], PELLORA_VERSION);
    EXPECT_EQ(health.Json()["home"]["path"], install_.Root().string());
    EXPECT_EQ(health.Json()["home"]["writable"], true);
    EXPECT_EQ(health.Json()["home"]["settings"], "ok");

    EXPECT_EQ(Get("/metrics", std::nullopt).Status, 401);
    EXPECT_EQ(Get("/metrics", Bearer(kAlphaApiKey)).Status, 403);
    ASSERT_TRUE(daemon_->WaitUntilIdle(std::chrono::seconds(30)));
    const HttpAnswer before = Get("/metrics");
    ASSERT_EQ(before.Status, 200) << before.Body;
    EXPECT_EQ(before.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");

    // Three requests, one failing; then one mail through the real mail class.
    ASSERT_EQ(Send({{"SqlServer", "Alpha"}}).Status, 200);
    ASSERT_EQ(Send({{"SqlServer", "Alpha"}}).Status, 200);
    // Affects the runner only, so the mail sent next still succeeds.
    runner_.FailWith(PelloraError(50004, "Pellora.EXE, INIFile", "broken"));
    ASSERT_EQ(Send({{"SqlServer", "Alpha"}}).Status, 500);
    ASSERT_EQ(MailSend({{"Recipients", "to@example.com"}, {"MailServer", "Main"}, {"Subject", "s"}}).Status, 200);
    ASSERT_TRUE(daemon_->WaitUntilIdle(std::chrono::seconds(30)));
    const std::string after = Get("/metrics").Body;

    const std::string requests = "pellora_requests_total{endpoint=\"/message/sendmailmssql\",status=";
    // Statuses are counted by class: two answers of 200 and one of 500.
    EXPECT_EQ(MetricValue(after, requests + "\"2xx\"}"), 2) << after;
    EXPECT_EQ(MetricValue(after, requests + "\"5xx\"}"), 1);
    EXPECT_EQ(MetricValue(after, "pellora_requests_total{endpoint=\"/metrics\",status=\"4xx\"}"), 2);
    EXPECT_EQ(MetricValue(after, "pellora_requests_total{endpoint=\"/health\",status=\"2xx\"}"), 1);
    // health, two refusals, the first metrics, three requests and the mail
    EXPECT_EQ(MetricValue(after, "pellora_request_duration_seconds_count"), 8);
    // Buckets are cumulative, so the +Inf one holds all requests and equals the count.
    EXPECT_EQ(MetricValue(after, "pellora_request_duration_seconds_bucket{le=\"+Inf\"}"), 8);
    const std::vector<ReceivedMessage> received = smtp_->Messages();
    ASSERT_EQ(received.size(), 1u);
    // Taken as a difference, so that bytes counted before this mail do not matter. It must match
    // the size of the message as the mail server received it.
    EXPECT_EQ(MetricValue(after, "pellora_mail_bytes_total") - MetricValue(before.Body, "pellora_mail_bytes_total"),
              static_cast<double>(received[0].Raw.size()));
    EXPECT_EQ(MetricValue(after, "pellora_queue_batches"), 2);
    // Only nightly has a unit; the failed weekly batch has a task without one.
    EXPECT_EQ(MetricValue(after, "pellora_queue_units"), 1);
    EXPECT_EQ(MetricValue(after, "pellora_queue_failed_batches"), 1);
    EXPECT_EQ(MetricValue(after, "pellora_queue_retries_total"), 0);
    // 20 years of 365 days are 630720000 seconds. The unit dates from the start of 2000, and only
    // a lower bound can be given because its age grows from run to run.
    EXPECT_GT(MetricValue(after, "pellora_queue_oldest_unit_age_seconds"), 20.0 * 365 * 86400);

    // A path of the caller's choosing never becomes a label of its own.
    EXPECT_EQ(Get("/no/such/thing").Status, 404);
    ASSERT_TRUE(daemon_->WaitUntilIdle(std::chrono::seconds(30)));
    const std::string last = Get("/metrics").Body;
    EXPECT_EQ(last.find("/no/such/thing"), std::string::npos);
    // Unknown paths are gathered under one label, so callers cannot make the number of series
    // grow.
    EXPECT_EQ(MetricValue(last, "pellora_requests_total{endpoint=\"other\",status=\"4xx\"}"), 1);
}

TEST_F(ApiMailTest, MailSendRefusesANulInAnyText) {
    StartWithMailServer();
    const json base = {{"Recipients", "to@example.com"}, {"MailServer", "Main"}};
    json subject = base;
    // The length is given because a plain literal would end at the NUL: 7 letters, the NUL and 9
    // more characters make 17. The image name below is 5 characters and the NUL.
    subject["Subject"] = std::string("Figures\0 cut here", 17);
    json image = base;
    image["InlineImages"] = json::array({std::string("a.png\0", 6)});
    // One argument is a text and the other a list of texts; both must be checked and named in the
    // error.
    for (const auto& [arguments, name] : {std::pair{subject, "Subject"}, std::pair{image, "InlineImages"}}) {
        const HttpAnswer answer = MailSend(arguments);
        EXPECT_EQ(answer.Status, 400) << answer.Body;
        EXPECT_EQ(answer.Json()["error"]["description"],
                  std::string("Argument ") + name + " must not contain a NUL character.");
    }
    EXPECT_TRUE(smtp_->Messages().empty());
}

TEST_F(ApiMailTest, MailSendFailuresCarryTheErrorOfMail) {
    StartWithMailServer();
    // There is no section for Nowhere, so the error arises while the mail settings are loaded and
    // comes back with that source.
    const HttpAnswer answer = MailSend({{"Recipients", "to@example.com"}, {"MailServer", "Nowhere"}});
    EXPECT_EQ(answer.Status, 500);
    const json error = answer.Json()["error"];
    EXPECT_EQ(error["number"], 50010);
    EXPECT_EQ(error["source"], "Pellora.EXE, INIFile, LoadMailIni");
    EXPECT_EQ(error["description"].get<std::string>().rfind("Could not load settings from the INI file.\r\n", 0), 0u);
    EXPECT_TRUE(smtp_->Messages().empty());
}

TEST_F(ApiMailTest, MailSendAttachesOnlyFilesInsideTheAllowedFolders) {
    const std::filesystem::path allowed = install_.Folder().Write("reports/figures.csv", "a,b\r\n1,2\r\n");
    // The folder is given relative to the installation, the attachment below with its full path;
    // the two still have to match.
    StartWithMailServer("AllowedAttachmentFolders=reports\r\n");
    const json base = {{"Recipients", "to@example.com"}, {"MailServer", "Main"}};
    json inside = base;
    inside["Attachments"] = allowed.string();
    ASSERT_EQ(MailSend(inside).Status, 200);
    ASSERT_EQ(smtp_->Messages().size(), 1u);
    bool attached = false;
    for (const MimeNode* leaf : smtp_->Messages()[0].Message.Leaves()) attached |= leaf->FileName == "figures.csv";
    EXPECT_TRUE(attached);

    // The first file lies in the installation but outside reports. The second path begins with the
    // allowed folder and leaves it through "..", so comparing beginnings alone would let it pass.
    for (const std::string& outside : {(install_.Root() / "Pellora.key").string(),
                                       (install_.Root() / "reports" / ".." / "Pellora.ini").string()}) {
        SCOPED_TRACE(outside);
        json refused = base;
        refused["Attachments"] = outside;
        const HttpAnswer answer = MailSend(refused);
        EXPECT_EQ(answer.Status, 500);
        EXPECT_EQ(answer.ErrorNumber(), 50600);
        // Inline images name files too, so the same rule and error number apply to them.
        json image = base;
        image["InlineImages"] = json::array({outside});
        EXPECT_EQ(MailSend(image).ErrorNumber(), 50600);
    }
    EXPECT_EQ(smtp_->Messages().size(), 1u);
}

}  // namespace
}  // namespace pellora::test
