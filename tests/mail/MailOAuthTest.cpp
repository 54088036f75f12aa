// OAuth 2.0 logins against real parts on loopback: the token endpoint
// (token_endpoint.py over HTTPS, trusted through OAuthCAFile) issues tokens
// by each grant, and the SMTP server (aiosmtpd with XOAUTH2 and OAUTHBEARER)
// takes only tokens that endpoint issued, for the mailbox it serves. The
// providers themselves cannot run here; the endpoint speaks their protocol.
#include "common/Scrambler.h"
#include "common/TextFile.h"
#include "mail/MailTestSupport.h"
#include "server/mail/DeviceAuthorization.h"
#include "server/mail/TokenSource.h"
#include "support/TokenEndpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellora::test {
namespace {

// Runs OAuth logins end to end: a token endpoint issues tokens and lists them in a file, an SMTP
// server checks logins against that file, and a mail section ties the two together. Most tests
// call Start and then Send, and judge the outcome by the endpoint's requests, the server's login
// attempts and the stored error. Token age is governed by a clock that tests set by assignment.
// Other tests cover the device sign-in, which yields a refresh token for later sends, and the
// choice of a device endpoint from a token address.
constexpr const char* kMailbox = "reports@example.com";
// Form encoding reads a bare plus sign as a space, so a secret with such characters also shows up
// a missing encoding step.
constexpr const char* kSecret = "s3cret~value/with+signs";

// The cache's clock, moved by the tests: token lifetimes pass without waiting.
std::atomic<long> clockSeconds{0};

// Holds one endpoint and one server at a time. Both must exist before WriteSection runs with its
// default address, because it reads the server's port and the endpoint's URL.
class MailOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        clockSeconds = 0;
        // The function reads clockSeconds at each call, so a test moves time just by assigning to
        // it. Starting from zero keeps one test's time from leaking into the next.
        SetTokenClock([] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load())); });
    }
    void TearDown() override { SetTokenClock({}); }

    // The order matters: the server needs the endpoint's token file, and the section needs the
    // addresses of both. A second call replaces both, so request and login counts start again from
    // zero.
    void Start(TokenEndpointOptions endpoint, const std::string& grantLines, SmtpServerOptions smtp = {}) {
        endpoint_ = std::make_unique<TokenEndpoint>(endpoint);
        smtp.User = smtp.User.empty() ? kMailbox : smtp.User;
        // Filled in only when left empty, so a test can hand the server a token file that the
        // endpoint does not write.
        if (smtp.OAuthTokensFile.empty()) smtp.OAuthTokensFile = endpoint_->TokensFile();
        smtp.Tls = SmtpTls::StartTls;
        server_ = std::make_unique<SmtpServer>(smtp);
        WriteSection(grantLines);
    }

    // Rewrites the settings while endpoint and server keep running, so their counts carry on. An
    // empty endpointUrl means the running endpoint; grantLines come last and choose how a token is
    // obtained.
    void WriteSection(const std::string& grantLines, const std::string& endpointUrl = {}) {
        const std::string ca = TestCertificate::Get().Certificate.string();
        install_.WriteSettings(SmtpSection(
            "Main", server_->Port(),
            "SmtpSecurity=starttls\r\nSmtpCAFile=" + ca + "\r\nAuthenticationMethod=3\r\nUsername=" + kMailbox +
                "\r\nOAuthTokenEndpoint=" + (endpointUrl.empty() ? endpoint_->Url() : endpointUrl) +
                "\r\nOAuthClientId=pellora-app\r\nOAuthScope=https://outlook.office365.com/.default\r\nOAuthCAFile=" +
                ca + "\r\n" + grantLines));
    }

    static std::string SecretLine(const std::string& secret = kSecret) {
        return "OAuthClientSecret=" + MailInstallation::Scrambled(secret) + "\r\n";
    }

    // Each call builds its own Mail, so a token that serves several sends has to be kept outside
    // that object.
    bool Send() {
        SendRequest request;
        Mail mail = install_.MakeMail();
        const bool sent = request.SendWith(mail);
        error_ = mail.Error();
        return sent;
    }

    // Counts only requests to /token, each match adding one, so a request to the device address
    // would not be included.
    std::size_t TokenRequests() const {
        std::size_t count = 0;
        for (const TokenRequest& request : endpoint_->Requests()) count += request.Path == "/token";
        return count;
    }

    // No secret and no token the endpoint issued shows in what Send reports.
    void ExpectNoSecretIn(const std::string& text) const {
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        for (const std::string& token : endpoint_->Tokens()) EXPECT_EQ(text.find(token), std::string::npos) << text;
    }

    MailInstallation install_;
    std::unique_ptr<TokenEndpoint> endpoint_;
    std::unique_ptr<SmtpServer> server_;
    CustomError error_;
};

TokenEndpointOptions SecretEndpoint(int expiresIn = 3600) {
    TokenEndpointOptions options;
    options.ClientSecret = kSecret;
    options.ExpiresIn = expiresIn;
    // The same scope that WriteSection puts into the settings.
    options.Scope = "https://outlook.office365.com/.default";
    return options;
}

TEST_F(MailOAuthTest, ClientSecretLogsInByXoauth2AndOneTokenServesManyRequests) {
    Start(SecretEndpoint(), SecretLine());
    // A Mail object per message, as each request of the daemon makes its own.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Send()) << error_.Description;
    EXPECT_EQ(server_->Messages().size(), 4u);
    // Four sends with a Mail object each cost one token request, so the token was shared between
    // them.
    EXPECT_EQ(TokenRequests(), 1u);
    const std::vector<LoginAttempt> logins = server_->LoginAttempts();
    ASSERT_EQ(logins.size(), 4u);
    for (const LoginAttempt& login : logins) {
        EXPECT_EQ(login.Mechanism, "XOAUTH2");
        EXPECT_EQ(login.Login, kMailbox);
        EXPECT_TRUE(login.Tls);
        EXPECT_TRUE(login.Success);
    }
}

TEST_F(MailOAuthTest, ATokenIsRenewedShortlyBeforeItExpiresNotBefore) {
    Start(SecretEndpoint(/*expiresIn=*/100), SecretLine());
    ASSERT_TRUE(Send()) << error_.Description;
    clockSeconds = 85;  // a tenth of a short lifetime is left as margin: still good
    ASSERT_TRUE(Send()) << error_.Description;
    EXPECT_EQ(TokenRequests(), 1u);
    // With a lifetime of 100 s and a tenth kept as margin, renewal is due from about 90 s: 85
    // still used the first token, 91 asks for a second.
    clockSeconds = 91;
    ASSERT_TRUE(Send()) << error_.Description;
    EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(MailOAuthTest, ATokenTheServerRefusesIsReplacedOnceThenTheRefusalIsReported) {
    SmtpServerOptions refusesFirst;
    refusesFirst.RefuseFirstToken = true;
    Start(SecretEndpoint(), SecretLine(), refusesFirst);
    ASSERT_TRUE(Send()) << error_.Description;
    // A single Send covers both tokens: the first login is refused, a new token is fetched and the
    // second login succeeds.
    EXPECT_EQ(TokenRequests(), 2u);
    ASSERT_EQ(server_->LoginAttempts().size(), 2u);
    EXPECT_FALSE(server_->LoginAttempts()[0].Success);
    EXPECT_TRUE(server_->LoginAttempts()[1].Success);

    // A server that knows none of the endpoint's tokens: one fresh token, then the server's words.
    SmtpServerOptions knowsNone;
    // Start leaves this path alone because it is already set, so the server looks for tokens where
    // the endpoint puts none.
    knowsNone.OAuthTokensFile = install_.Folder().Path() / "no-tokens.jsonl";
    Start(SecretEndpoint(), SecretLine(), knowsNone);
    SetTokenClock([] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load())); });
    EXPECT_FALSE(Send());
    // Counted on the endpoint that the second Start made: one token for the first login and one
    // replacement. A third request would mean that the retry does not stop.
    EXPECT_EQ(TokenRequests(), 2u);
    EXPECT_NE(error_.Description.find("refused the OAuth 2.0 token for reports@example.com"), std::string::npos)
        << error_.Description;
    // The server's own JSON answer has to reach the error text, so the reader sees the status it
    // gave.
    EXPECT_NE(error_.Description.find("{\"status\": \"401\", \"schemes\": \"bearer\""), std::string::npos)
        << error_.Description;
    ExpectNoSecretIn(error_.Description);
}

TEST_F(MailOAuthTest, AServerOfferingOnlyOauthbearerGetsTheTokenThatWay) {
    SmtpServerOptions bearerOnly;
    bearerOnly.OAuthMechanisms = {"OAUTHBEARER"};
    Start(SecretEndpoint(), SecretLine(), bearerOnly);
    ASSERT_TRUE(Send()) << error_.Description;
    ASSERT_EQ(server_->LoginAttempts().size(), 1u);
    EXPECT_EQ(server_->LoginAttempts()[0].Mechanism, "OAUTHBEARER");
    EXPECT_TRUE(server_->LoginAttempts()[0].Success);
}

TEST_F(MailOAuthTest, TheProvidersRefusalAndAnUnreachableOrUntrustedEndpointAreSaidClearly) {
    // The endpoint still expects kSecret; only the settings carry the wrong one, so the refusal
    // comes from the endpoint itself.
    Start(SecretEndpoint(), SecretLine("wrong-secret"));
    EXPECT_FALSE(Send());
    EXPECT_NE(error_.Description.find("refused the request (HTTP 401): invalid_client: AADSTS7000215: Invalid client "
                                      "secret provided."),
              std::string::npos)
        << error_.Description;
    EXPECT_EQ(error_.Description.find("wrong-secret"), std::string::npos);

    const RefusingPort closed;
    // Only the token address changes here; the SMTP server is still running, so the failure is
    // down to the endpoint alone.
    WriteSection(SecretLine(), "https://127.0.0.1:" + std::to_string(closed.Port()) + "/token");
    EXPECT_FALSE(Send());
    EXPECT_NE(error_.Description.find("could not be reached"), std::string::npos) << error_.Description;

    // Without OAuthCAFile the self-signed endpoint is not trusted: nothing is sent to it.
    const std::size_t before = endpoint_->Requests().size();
    // Written out in full because WriteSection always adds OAuthCAFile. SmtpCAFile stays, so the
    // mail server's certificate is not what fails.
    install_.WriteSettings(SmtpSection("Main", server_->Port(),
                                       "SmtpSecurity=starttls\r\nSmtpCAFile=" +
                                           TestCertificate::Get().Certificate.string() +
                                           "\r\nAuthenticationMethod=3\r\nUsername=reports@example.com\r\n"
                                           "OAuthTokenEndpoint=" + endpoint_->Url() +
                                           "\r\nOAuthClientId=pellora-app\r\n" + SecretLine()));
    EXPECT_FALSE(Send());
    EXPECT_NE(error_.Description.find("could not be reached"), std::string::npos) << error_.Description;
    EXPECT_NE(error_.Description.find("certificate"), std::string::npos) << error_.Description;
    // The certificate is checked during the TLS handshake, before any HTTP request, so the
    // endpoint's list must not grow.
    EXPECT_EQ(endpoint_->Requests().size(), before);
    EXPECT_EQ(server_->Accepted(), 0);
    ExpectNoSecretIn(error_.Description);
}

TEST_F(MailOAuthTest, SettingsThatCannotWorkFailBeforeAnythingIsAsked) {
    // Started with no grant lines only to have both parts running; each case below writes its own
    // section.
    Start(SecretEndpoint(), "");
    struct Case {
        std::string lines;
        std::string text;
    };
    // The cases are no grant at all, two grants at once, and a key without its certificate.
    const std::vector<Case> cases = {
        {"", "needs one of OAuthClientSecret, OAuthClientCertificate with OAuthClientKey"},
        {SecretLine() + "OAuthRefreshToken=" + MailInstallation::Scrambled("rt") + "\r\n",
         "Parameters OAuthClientSecret and OAuthRefreshToken are both set"},
        {"OAuthClientKey=" + RsaTestKey::Get().Key.string() + "\r\n",
         "Parameters OAuthClientCertificate and OAuthClientKey are needed together."},
    };
    for (const Case& c : cases) {
        WriteSection(c.lines);
        EXPECT_FALSE(Send());
        EXPECT_EQ(error_.Number, 50035);
        EXPECT_NE(error_.Description.find(c.text), std::string::npos) << error_.Description;
    }
    // The plain http scheme must be refused for itself: the message names the scheme, not a failed
    // connection.
    WriteSection(SecretLine(), "http://127.0.0.1:1/token");
    EXPECT_FALSE(Send());
    EXPECT_NE(error_.Description.find("It must be an https:// address"), std::string::npos) << error_.Description;
    // Covers all the sections above, since the endpoint was started once and kept its list
    // throughout.
    EXPECT_TRUE(endpoint_->Requests().empty());
}

TEST_F(MailOAuthTest, ACertificateAssertionLogsInAndAKeyOthersMayReadIsRefused) {
    TokenEndpointOptions options;
    // No client secret is set here: the endpoint gets the certificate, while the settings name the
    // certificate and its private key.
    options.ClientCertificate = RsaTestKey::Get().Certificate;
    Start(options, "OAuthClientCertificate=" + RsaTestKey::Get().Certificate.string() +
                       "\r\nOAuthClientKey=" + RsaTestKey::Get().Key.string() + "\r\n");
    ASSERT_TRUE(Send()) << error_.Description;
    ASSERT_EQ(endpoint_->Requests().size(), 1u);
    EXPECT_EQ(endpoint_->Requests()[0].Status, 200);

    // Works on a copy, so widening its mode leaves the key shared with other tests as it was. Mode
    // 0644 lets group and others read it.
    const auto key = install_.Folder().Write("client-key.pem", ReadFile(RsaTestKey::Get().Key));
    ::chmod(key.c_str(), 0644);
    // The next Send has to read the key again instead of using the token obtained a moment ago,
    // hence the reset between the two.
    SetTokenClock({});
    WriteSection("OAuthClientCertificate=" + RsaTestKey::Get().Certificate.string() +
                 "\r\nOAuthClientKey=client-key.pem\r\n");
    EXPECT_FALSE(Send());
    EXPECT_NE(error_.Description.find("holds a secret, yet users other than its owner may read or change it (mode "
                                      "0644)"),
              std::string::npos)
        << error_.Description;
    // Still the one request from the first send: the key's mode is checked before the endpoint is
    // asked.
    EXPECT_EQ(endpoint_->Requests().size(), 1u);
}

TEST_F(MailOAuthTest, AServiceAccountActsForTheMailboxItNamesAsSub) {
    TokenEndpointOptions options;
    options.ServiceAccountEmail = "pellora@project.iam.gserviceaccount.com";
    options.ServiceAccountCertificate = RsaTestKey::Get().Certificate;
    options.Scope = "https://mail.google.com/";
    // Set up by hand instead of through Start, whose WriteSection would add the token address and
    // client id that this test leaves out. The endpoint comes first because the account file needs
    // its URL.
    endpoint_ = std::make_unique<TokenEndpoint>(options);
    const nlohmann::json file = {{"type", "service_account"},
                                 {"client_email", options.ServiceAccountEmail},
                                 {"private_key_id", "k1"},
                                 {"private_key", ReadFile(RsaTestKey::Get().Key)},
                                 {"token_uri", endpoint_->Url()}};
    // The file holds a private key, so it is written privately; a key file that others may read is
    // refused, as the test before this one shows.
    install_.Folder().WritePrivate("service-account.json", file.dump());
    SmtpServerOptions smtp;
    smtp.User = kMailbox;
    smtp.OAuthTokensFile = endpoint_->TokensFile();
    smtp.Tls = SmtpTls::StartTls;
    server_ = std::make_unique<SmtpServer>(smtp);
    const std::string ca = TestCertificate::Get().Certificate.string();
    // No endpoint and no client id in the section: the file names them.
    install_.WriteSettings(SmtpSection("Main", server_->Port(),
                                       "SmtpSecurity=starttls\r\nSmtpCAFile=" + ca +
                                           "\r\nAuthenticationMethod=3\r\nUsername=" + kMailbox +
                                           "\r\nOAuthCAFile=" + ca +
                                           "\r\nOAuthServiceAccountFile=service-account.json\r\n"));
    ASSERT_TRUE(Send()) << error_.Description;
    ASSERT_EQ(endpoint_->Requests().size(), 1u);
    // This is the grant in which a signed JWT takes the place of a client secret.
    EXPECT_EQ(endpoint_->Requests()[0].GrantType, "urn:ietf:params:oauth:grant-type:jwt-bearer");
    EXPECT_TRUE(server_->LoginAttempts().at(0).Success);
}

TEST_F(MailOAuthTest, ARotatedRefreshTokenReplacesTheStoredOneAndKeepsTheFileAsItWas) {
    TokenEndpointOptions options;
    options.RefreshToken = "rt-first";
    // Each use of the refresh token gets a new one in return, so the stored one must be replaced
    // or the next request would fail.
    options.Rotate = true;
    Start(options, "; the refresh token is written by pellora oauth authorize\r\nOAuthRefreshToken=" +
                       MailInstallation::Scrambled("rt-first") + "\r\n");
    ASSERT_TRUE(Send()) << error_.Description;
    const std::string file = ReadFile(install_.Folder().Path() / "Pellora.ini");
    // The comment line, its CRLF and the unrelated ADMIN section must survive, so only the token's
    // value may change in the file.
    EXPECT_NE(file.find("; the refresh token is written by pellora oauth authorize\r\n"), std::string::npos);
    EXPECT_NE(file.find("[ADMIN:Pellora]\r\nDebug=false\r\n"), std::string::npos);
    // The old value must be gone in its scrambled form, and the next check looks for the plain
    // prefix that the first token carries.
    EXPECT_EQ(file.find(MailInstallation::Scrambled("rt-first")), std::string::npos);
    EXPECT_EQ(file.find("rt-"), std::string::npos);  // stored scrambled
    struct stat status {};
    ASSERT_EQ(::stat((install_.Folder().Path() / "Pellora.ini").c_str(), &status), 0);
    // The mask 077 keeps the group and other bits: a mode of 0600 gives 0, while 0640 would give
    // 040 and fail.
    EXPECT_EQ(status.st_mode & 077, 0u);

    // The endpoint now knows only the new one: a fresh process-wide start must find it in the file.
    SetTokenClock({});
    ASSERT_TRUE(Send()) << error_.Description;
    const std::vector<TokenRequest> requests = endpoint_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Status 200 on the second request shows that the rotated token was written to the file and
    // read back from there.
    EXPECT_EQ(requests[1].Status, 200);
}

TEST_F(MailOAuthTest, TheDeviceGrantWaitsForTheSignInAndItsRefreshTokenThenSendsMail) {
    TokenEndpointOptions options;
    options.Device = true;
    // There is no grant in the section yet; the refresh token that completes it comes from the
    // device sign-in below.
    Start(options, "");
    OAuthSettings settings;
    settings.TokenEndpoint = endpoint_->Url();
    settings.ClientId = "pellora-app";
    settings.Scope = "https://outlook.office365.com/SMTP.Send offline_access";
    settings.CAFile = TestCertificate::Get().Certificate;
    std::vector<DeviceCode> shown;
    const std::string refreshToken =
        AuthorizeDevice(settings, endpoint_->Url("/device"), [&](const DeviceCode& code) { shown.push_back(code); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].UserCode, "ABCD-EFGH");
    EXPECT_EQ(shown[0].VerificationUri, "https://127.0.0.1/devicelogin");
    // Polled until the person had signed in: once pending, then the tokens.
    const std::vector<TokenRequest> requests = endpoint_->Requests();
    // The three are the request for the device code, a poll answered 400 while the sign-in is
    // pending, and the poll that brings the tokens.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Status, 400);
    EXPECT_EQ(requests[2].Status, 200);

    // Stored scrambled like any other secret in the section, the token now works as an ordinary
    // refresh grant with no further sign-in.
    WriteSection("OAuthRefreshToken=" + MailInstallation::Scrambled(refreshToken) + "\r\n");
    ASSERT_TRUE(Send()) << error_.Description;
    // The last request is the one that Send caused, after the three of the device sign-in.
    EXPECT_EQ(endpoint_->Requests().back().GrantType, "refresh_token");

    // Another client's code is refused in the provider's words.
    settings.ClientId = "someone-else";
    try {
        AuthorizeDevice(settings, endpoint_->Url("/device"), [](const DeviceCode&) {});
        // Reached only if no exception was thrown; without it a wrongly accepted client would let
        // the test pass unnoticed.
        ADD_FAILURE() << "an unknown client was let through";
    } catch (const TokenError& e) {
        EXPECT_NE(std::string(e.what()).find("refused the request (HTTP 401): invalid_client: Unknown client."),
                  std::string::npos)
            << e.what();
    }
}

// The Microsoft address keeps its tenant part and has only its last segment changed, while
// Google's gets a path of its own. An address of neither gives an empty string, so no device
// endpoint is guessed.
TEST(DeviceEndpointTest, IsToldFromMicrosoftsAndGooglesTokenEndpoints) {
    EXPECT_EQ(DefaultDeviceEndpoint("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token"),
              "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/devicecode");
    EXPECT_EQ(DefaultDeviceEndpoint("https://oauth2.googleapis.com/token"), "https://oauth2.googleapis.com/device/code");
    EXPECT_EQ(DefaultDeviceEndpoint("https://idp.example/token"), "");
}

}  // namespace
}  // namespace pellora::test
