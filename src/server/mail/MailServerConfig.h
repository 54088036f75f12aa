// How Send reaches one mail server: the delivery keys of a "MAIL:" section,
// checked and turned into typed values. Bad values fail with 50035 naming the
// key, so a typo never silently weakens the connection.
#pragma once

#include "common/InstallFolder.h"
#include "server/settings/INIFile.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora {

// SmtpSecurity: "auto" STARTTLS when offered (required when logging in),
// "starttls" required, "tls" implicit TLS (port 465), "none" never.
enum class SmtpSecurity { Auto, StartTls, Tls, None };

// The OAuth 2.0 grant a server's section sets up, told by which key is set.
enum class OAuthGrant { ClientSecret, ClientAssertion, ServiceAccount, RefreshToken };

// How to get an access token for AuthenticationMethod=3.
struct OAuthSettings {
    std::string MailServer;  // the section's name: the token cache and the rotated refresh token go by it
    std::string TokenEndpoint;
    std::string ClientId;
    std::string Scope;
    std::filesystem::path CAFile;  // empty: the system's certificate store
    OAuthGrant Grant = OAuthGrant::ClientSecret;
    std::string ClientSecret;
    std::filesystem::path ClientCertificate;  // PEM; with ClientKey, a signed client assertion
    std::filesystem::path ClientKey;
    std::filesystem::path ServiceAccountFile;  // Google's JSON key
    std::string RefreshToken;
    std::filesystem::path InstallRoot;  // where a rotated refresh token is written back
    double TimeoutSeconds = 0;
};

struct SmtpSettings {
    std::string Host;
    int Port = 25;
    SmtpSecurity Security = SmtpSecurity::Auto;
    std::filesystem::path CAFile;  // empty: the system's certificate store
    int AuthenticationMethod = 0;  // 0 anonymous, 1 PLAIN or LOGIN, 2 NTLM, 3 OAuth 2.0 (XOAUTH2, OAUTHBEARER)
    std::string Username;  // with OAuth, the mailbox the token acts for
    std::string Password;
    OAuthSettings OAuth;
    std::string HeloName;  // empty: the host's qualified name, else the local address literal
    double TimeoutSeconds = 0;  // 0: libcurl's own limits
};

struct MailServerConfig {
    bool UsesPickupFolder = false;
    std::filesystem::path PickupFolder;
    SmtpSettings Smtp;
};

inline constexpr int kOAuthAuthentication = 3;

// Whether `name` may stand in EHLO: a domain name or an address literal.
bool IsHeloName(std::string_view name);

// The OAuth keys of a loaded section; fails with 50035 naming the key at fault.
// `forAuthorization`: for the device grant that is to give the section its
// refresh token, so no grant need be set yet.
OAuthSettings ReadOAuthSettings(const INIFile& section, const std::string& mailServer, const InstallFolder& home,
                                bool forAuthorization = false);

// `section` has been loaded by LoadMailIni(`mailServer`); relative paths are
// taken below the installation folder.
MailServerConfig ReadMailServerConfig(const INIFile& section, const std::string& mailServer,
                                      const InstallFolder& home);

}  // namespace pellora
