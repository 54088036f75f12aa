// Access tokens for OAuth 2.0 logins to mail servers. A TokenSource gets them
// from the server's token endpoint by the one grant its section sets up
// (client secret, client assertion, service account, refresh token) and keeps
// them in a cache of the process, per server, until shortly before they
// expire: a daemon asks the endpoint once per server per token lifetime.
#pragma once

#include "server/mail/MailServerConfig.h"
#include "server/mail/TokenEndpoint.h"
#include "server/mail/TokenError.h"

#include <chrono>
#include <functional>
#include <string>

namespace pellora {

// The clock the cache reads; tests move it instead of waiting.
using TokenClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock (empty: steady_clock) and empties the cache.
void SetTokenClock(TokenClock clock);

class TokenSource {
public:
    // `mailbox` is the user the token acts for (the section's Username).
    TokenSource(OAuthSettings settings, std::string mailbox);

    // A cached token still good for a while, else a new one. Throws TokenError.
    std::string Token();
    // The server refused `refused`: it leaves the cache and a new one is fetched.
    std::string Renew(const std::string& refused);

private:
    std::string CacheKey() const;

    OAuthSettings settings_;
    std::string mailbox_;
};

// What a token request was answered with.
struct TokenGrantResult {
    std::string AccessToken;
    std::chrono::seconds ExpiresIn{0};
    std::string RefreshToken;  // empty unless the endpoint gave one
};

// One request to the endpoint by the settings' grant; a rotated refresh
// token is written back into the server's section before this returns.
TokenGrantResult RequestToken(const OAuthSettings& settings, const std::string& mailbox);

// Reads a token answer: access_token, expires_in (a number or its text),
// refresh_token. Throws TokenError naming what is missing.
TokenGrantResult ReadTokenAnswer(const std::string& url, const EndpointAnswer& answer);

}  // namespace pellora
