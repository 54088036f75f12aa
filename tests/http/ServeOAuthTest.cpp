// A `pellora serve` process whose mail server takes OAuth 2.0: requests
// through the daemon share one token for its lifetime, and no secret or
// token reaches an answer, the daemon's log or the request history. The
// token endpoint and the SMTP server are the real loopback ones of the mail
// tests (the providers themselves cannot run here).
#include "http/ApiProcess.h"
#include "http/ApiTestSupport.h"
#include "support/SmtpServer.h"
#include "support/TokenEndpoint.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMailbox = "reports@example.com";
constexpr const char* kSecret = "daemon-s3cret/value+1";

std::string BinaryFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(ServeOAuthTest, RequestsShareOneTokenAndNoSecretIsShownOrKept) {
    TokenEndpointOptions endpointOptions;
    endpointOptions.ClientSecret = kSecret;
    endpointOptions.Scope = "https://outlook.office365.com/.default";
    const TokenEndpoint endpoint(endpointOptions);
    SmtpServerOptions smtpOptions;
    smtpOptions.User = kMailbox;
    smtpOptions.OAuthTokensFile = endpoint.TokensFile();
    smtpOptions.Tls = SmtpTls::StartTls;
    const SmtpServer smtp(smtpOptions);

    ApiInstallation install;
    const std::string ca = TestCertificate::Get().Certificate.string();
    install.WriteSettings(
        "[ADMIN:Pellora]\r\nApiPort=0\r\nScheduler=serve\r\n\r\n"
        "[SQL:Alpha]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\nPrimaryMailServer=Main\r\n" +
        ApiInstallation::KeyLine(kAlphaApiKey) +
        "\r\n[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
        std::to_string(smtp.Port()) + "\r\nConnectionTimeout=10\r\nSmtpSecurity=starttls\r\nSmtpCAFile=" + ca +
        "\r\nAuthenticationMethod=3\r\nUsername=" + kMailbox + "\r\nSenderEmail=" + kMailbox +
        "\r\nOAuthTokenEndpoint=" + endpoint.Url() +
        "\r\nOAuthClientId=pellora-app\r\nOAuthScope=https://outlook.office365.com/.default\r\nOAuthCAFile=" + ca +
        "\r\nOAuthClientSecret=" + EncryptString(kSecret, kApiTestKey) + "\r\n");
    const DaemonProcess daemon(install.Root());

    constexpr int kRequests = 5;
    std::vector<std::string> answers;
    for (int i = 0; i < kRequests; ++i) {
        const nlohmann::json request{{"SqlServer", "Alpha"}, {"Recipients", "ann@example.com"},
                                     {"Subject", "Report " + std::to_string(i)}, {"Message", "Body"}};
        const HttpAnswer answer =
            Call(daemon.Port(), Request("POST", "/message/sendmailmssql", request.dump(), Bearer(kAlphaApiKey)));
        EXPECT_EQ(answer.Status, 200) << answer.Body;
        EXPECT_EQ(answer.Body, R"({"rows":["Mail sent"]})");
        answers.push_back(answer.Body);
    }
    EXPECT_EQ(smtp.Messages().size(), static_cast<std::size_t>(kRequests));
    std::size_t fetches = 0;
    for (const TokenRequest& request : endpoint.Requests()) fetches += request.Path == "/token";
    EXPECT_EQ(fetches, 1u) << "one token for its whole lifetime, not one per request";

    // A request's line is written once its answer has gone: wait for every one.
    const std::string log = daemon.WaitForLog("sql_server=\"Alpha\"", static_cast<std::size_t>(kRequests));
    const std::vector<std::string> kept = {log, BinaryFile(install.Root() / "Logs/history.db"),
                                           BinaryFile(install.Root() / "Logs/history.db-wal")};
    const std::vector<std::string> tokens = endpoint.Tokens();
    ASSERT_FALSE(tokens.empty());
    for (const std::vector<std::string>* texts : {static_cast<const std::vector<std::string>*>(&answers), &kept})
        for (const std::string& text : *texts) {
            EXPECT_EQ(text.find(kSecret), std::string::npos);
            for (const std::string& token : tokens) EXPECT_EQ(text.find(token), std::string::npos);
        }
}

}  // namespace
}  // namespace pellora::test
