// Submission to an SMTP server through libcurl, with STARTTLS or implicit TLS,
// a login by PLAIN, LOGIN, NTLM or an OAuth 2.0 token (XOAUTH2, OAUTHBEARER),
// SMTPUTF8 for Unicode local parts, and failures that say which step the
// server refused. The connection is kept between submissions, and opened
// again when the server has closed it in between.
#pragma once

#include "server/mail/MailServerConfig.h"
#include "server/mail/MailTransport.h"

#include <memory>
#include <string>
#include <vector>

namespace pellora {

class TokenSource;

class SmtpTransport : public MailTransport {
public:
    // Throws PelloraError 50035 when the server name cannot form an address,
    // 50037 when libcurl cannot start.
    explicit SmtpTransport(SmtpSettings settings);
    ~SmtpTransport() override;
    SmtpTransport(const SmtpTransport&) = delete;
    SmtpTransport& operator=(const SmtpTransport&) = delete;

    std::vector<RefusedRecipient> Submit(const std::string& sender, const std::vector<std::string>& recipients,
                const RenderedMessage& message, bool keepGoingPastRefusals) override;

    // "host:port", as failures name the server.
    std::string ServerName() const;

private:
    struct Session;
    // The failure of a transfer in words: which step, which server, what it said.
    std::string Describe(int curlCode) const;
    // Whether a transfer on a kept connection failed because the server had
    // closed it before this message began.
    bool DroppedWhileIdle(int curlCode) const;
    // One transfer from a clean dialogue; its CURLcode.
    int Perform(bool freshConnection);
    void UseToken(std::string token);
    int RetryOAuthLogin();

    SmtpSettings settings_;
    std::string url_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<TokenSource> tokens_;  // with AuthenticationMethod=3
    std::string bearer_;
};

}  // namespace pellora
