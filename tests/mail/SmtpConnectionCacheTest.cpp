// SMTP connections kept from one Mail to the next, as the daemon keeps them
// between requests: counted at a real loopback SMTP server.
#include "mail/MailTestSupport.h"
#include "server/mail/SmtpConnectionCache.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pellora::test {
namespace {

std::atomic<long> clockSeconds{0};

class SmtpConnectionCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        clockSeconds = 0;
        SmtpConnectionCache::SetClock(
            [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load())); });
        SmtpConnectionCache::Enable(true);
        install_.WriteSettings(SmtpSection("Main", server_.Port()) +
                               SmtpSection("Slower", server_.Port(), "ConnectionTimeout=9\r\n"));
    }
    void TearDown() override {
        SmtpConnectionCache::Enable(false);
        SmtpConnectionCache::SetClock({});
    }

    // One request: a Mail of its own, as the pipeline makes one per request.
    bool SendOnce(const std::string& server = "Main") {
        Mail mail = install_.MakeMail();
        SendRequest request;
        request.MailServer = server;
        return request.SendWith(mail);
    }

    SmtpServer server_;
    MailInstallation install_;
};

TEST_F(SmtpConnectionCacheTest, RequestsOfOneServerShareAConnection) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendOnce());
    EXPECT_EQ(server_.Accepted(), 3);
    EXPECT_EQ(server_.Connections(), 1);
    EXPECT_EQ(SmtpConnectionCache::IdleCount(), 1u);

    // Other settings are another connection, even to the same server.
    ASSERT_TRUE(SendOnce("Slower"));
    EXPECT_EQ(server_.Connections(), 2);

    // Switched off (as for `pellora send`), every Mail opens its own.
    SmtpConnectionCache::Enable(false);
    EXPECT_EQ(SmtpConnectionCache::IdleCount(), 0u);
    ASSERT_TRUE(SendOnce());
    ASSERT_TRUE(SendOnce());
    EXPECT_EQ(server_.Connections(), 4);
}

TEST_F(SmtpConnectionCacheTest, AConnectionIdlePastTheLimitIsNotUsedAgain) {
    ASSERT_TRUE(SendOnce());
    clockSeconds += kSmtpIdleLimit.count();
    ASSERT_TRUE(SendOnce());  // just at the limit: kept
    EXPECT_EQ(server_.Connections(), 1);
    clockSeconds += kSmtpIdleLimit.count() + 1;
    ASSERT_TRUE(SendOnce());
    EXPECT_EQ(server_.Connections(), 2);
    EXPECT_EQ(SmtpConnectionCache::IdleCount(), 1u);
}

TEST_F(SmtpConnectionCacheTest, AtMostAFewIdleConnectionsAreKeptPerServer) {
    {
        std::vector<Mail> busy;
        for (std::size_t i = 0; i < kMaxIdleSmtpConnections + 2; ++i) {
            busy.push_back(install_.MakeMail());
            SendRequest request;
            ASSERT_TRUE(request.SendWith(busy.back()));
        }
    }  // all of them done at once
    EXPECT_EQ(server_.Connections(), static_cast<int>(kMaxIdleSmtpConnections + 2));
    EXPECT_EQ(SmtpConnectionCache::IdleCount(), kMaxIdleSmtpConnections);
}

// A kept connection the server has closed meanwhile is opened again before
// the message begins, never after.
TEST_F(SmtpConnectionCacheTest, AConnectionTheServerClosedIsOpenedAgain) {
    SmtpServerOptions options;
    options.CloseAfterMessage = true;
    SmtpServer closing(options);
    install_.WriteSettings(SmtpSection("Main", closing.Port()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendOnce());
    EXPECT_EQ(closing.Accepted(), 3);
    EXPECT_EQ(closing.Connections(), 3);
}

}  // namespace
}  // namespace pellora::test
