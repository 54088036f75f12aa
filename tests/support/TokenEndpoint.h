// A real OAuth 2.0 token endpoint on loopback for tests: token_endpoint.py
// beside this file, over HTTPS with the test certificate (so Pellora trusts
// it through OAuthCAFile). It issues tokens by the grants its options allow,
// lists them for the test SMTP server, and counts the requests it answered.
#pragma once

#include "support/TempFolder.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

struct TokenEndpointOptions {
    std::string ClientId = "pellora-app";
    std::string ClientSecret;                // the client-credentials grant with a secret
    std::filesystem::path ClientCertificate; // ... with a client assertion signed by its key
    std::string ServiceAccountEmail;         // the service-account grant, checked with
    std::filesystem::path ServiceAccountCertificate;
    std::string RefreshToken;                // the refresh-token grant
    bool Rotate = false;                     // every refresh gives a new refresh token
    bool Device = false;                     // the device-authorization grant
    int ExpiresIn = 3600;
    std::string Scope;                       // every request must ask for it, when set
};

// One request the endpoint answered.
struct TokenRequest {
    std::string Path;
    std::string GrantType;
    int Status = 0;
};

class TokenEndpoint {
public:
    explicit TokenEndpoint(const TokenEndpointOptions& options);
    ~TokenEndpoint();
    TokenEndpoint(const TokenEndpoint&) = delete;
    TokenEndpoint& operator=(const TokenEndpoint&) = delete;

    std::string Url(const std::string& path = "/token") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The tokens it issued, one JSON line each: the test SMTP server takes these.
    std::filesystem::path TokensFile() const { return folder_.Path() / "tokens.jsonl"; }
    std::vector<TokenRequest> Requests() const;
    // Tokens issued so far.
    std::vector<std::string> Tokens() const;

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An RSA key with a self-signed certificate, made with openssl once per build
// folder: what a client assertion or a service account signs with.
struct RsaTestKey {
    std::filesystem::path Certificate;
    std::filesystem::path Key;
    static const RsaTestKey& Get();
};

}  // namespace pellora::test
