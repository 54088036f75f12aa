/*
 * Reads the delivery keys of one mail server section and turns their text into typed, checked
 * settings. ReadMailServerConfig picks the way of delivery first and then reads only the keys of
 * that way; for SMTP with OAuth 2.0 it goes on through ReadOAuthSettings, which can also be called
 * by itself. Each helper checks one kind of value, and the first bad one ends the reading with an
 * exception from FailSetting, so a caller gets a complete configuration or none. Nothing here
 * opens a connection or keeps state between calls.
 */
#include "server/mail/MailServerConfig.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "server/mail/MailErrors.h"

#include "common/TextCase.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// `what` must be a whole sentence with its full stop, since the section name and the advice are
// appended after it.
[[noreturn]] void FailSetting(const std::string& mailServer, const std::string& what) {
    throw PelloraError(kMailBadServerSetting, ServerSource("Mail", "SendMail"),
                       what + " Section MAIL:" + mailServer + ". Please check configuration settings for Pellora.");
}

SmtpSecurity ParseSecurity(const std::string& value, const std::string& mailServer) {
    // A missing key counts as "auto", but an unknown word is refused rather than replaced by a
    // default, so a misspelt "starttls" cannot pass as another mode.
    if (value.empty() || EqualsIgnoreCase(value, "auto")) return SmtpSecurity::Auto;
    if (EqualsIgnoreCase(value, "starttls")) return SmtpSecurity::StartTls;
    if (EqualsIgnoreCase(value, "tls")) return SmtpSecurity::Tls;
    if (EqualsIgnoreCase(value, "none")) return SmtpSecurity::None;
    FailSetting(mailServer, "Parameter SmtpSecurity is " + value + ". Possible values are auto, starttls, tls and none.");
}

fs::path BelowInstallation(const std::string& value, const InstallFolder& home, const std::string& key,
                           const std::string& mailServer) {
    const fs::path path(value);
    // An absolute path is taken as written and never goes through InstallFolder; only relative
    // ones are resolved by Locate.
    if (path.is_absolute()) return path;
    try {
        return home.Locate(value);
    } catch (const std::exception& e) {
        // Whatever Locate throws is reported as a fault of this key, so the message names the
        // setting to correct and keeps the original reason.
        FailSetting(mailServer, "Parameter " + key + " (" + value + ") is not a usable path: " + e.what() + ".");
    }
}

int ParsePort(const std::string& value, const std::string& mailServer) {
    const std::optional<double> number = ParseNumber(value);
    // A missing number is tested first because the later tests dereference it. The range is
    // settled before the cast, so the conversion to int cannot overflow: 25.5, 0 and 65536 all
    // fail, while 1 and 65535 pass.
    if (!number || *number != std::floor(*number) || *number < 1 || *number > 65535)
        FailSetting(mailServer, "Parameter RemoteServerPort is " + value + ". It must be a whole number from 1 to 65535.");
    return static_cast<int>(*number);
}

double ParseTimeout(const std::string& value, const std::string& mailServer) {
    const std::optional<double> number = ParseNumber(value);
    // Both limits are allowed, and unlike the port a fraction is too, so 2.5 seconds is valid.
    if (!number || *number < 0 || *number > 86400)
        FailSetting(mailServer, "Parameter ConnectionTimeout is " + value +
                                    ". It must be a number of seconds from 0 (no limit of its own) to 86400.");
    return *number;
}

fs::path ExistingFile(const INIFile& section, const std::string& key, const std::string& mailServer,
                      const InstallFolder& home) {
    const std::string value = section.GetSetting(key);
    // An unset key is no error and gives an empty path, which callers read as "not set"; only a
    // path that was given has to exist.
    if (value.empty()) return {};
    fs::path path = BelowInstallation(value, home, key, mailServer);
    std::error_code ec;
    // The error_code overload does not throw on a file system error such as a denied folder; it
    // returns false, so that case ends in the same message as a missing file.
    if (!fs::is_regular_file(path, ec))
        FailSetting(mailServer, "Parameter " + key + " names " + path.string() + ", which is not a file.");
    return path;
}

void RequireSetting(const std::string& value, const std::string& key, const std::string& mailServer) {
    if (value.empty()) FailSetting(mailServer, "Parameter " + key + " is required for OAuth 2.0 (AuthenticationMethod=3).");
}

// One grant per server: two set would leave it unclear which one is used.
OAuthGrant ChooseGrant(const OAuthSettings& oauth, const std::string& mailServer) {
    std::vector<std::pair<OAuthGrant, const char*>> set;
    if (!oauth.ClientSecret.empty()) set.emplace_back(OAuthGrant::ClientSecret, "OAuthClientSecret");
    // Either half of the pair counts as this grant. A certificate without its key is then reported
    // below as an incomplete pair instead of as no grant at all.
    if (!oauth.ClientCertificate.empty() || !oauth.ClientKey.empty())
        set.emplace_back(OAuthGrant::ClientAssertion, "OAuthClientCertificate");
    if (!oauth.ServiceAccountFile.empty()) set.emplace_back(OAuthGrant::ServiceAccount, "OAuthServiceAccountFile");
    if (!oauth.RefreshToken.empty()) set.emplace_back(OAuthGrant::RefreshToken, "OAuthRefreshToken");
    if (set.empty())
        FailSetting(mailServer, "OAuth 2.0 (AuthenticationMethod=3) needs one of OAuthClientSecret, "
                                "OAuthClientCertificate with OAuthClientKey, OAuthServiceAccountFile or "
                                "OAuthRefreshToken.");
    // Only the first two in the order above are named, even if more are set: with a client secret,
    // a service account file and a refresh token, the message names OAuthClientSecret and
    // OAuthServiceAccountFile.
    if (set.size() > 1)
        FailSetting(mailServer, std::string("Parameters ") + set[0].second + " and " + set[1].second +
                                    " are both set; OAuth 2.0 uses one grant per server, so set only one.");
    // Reached only with exactly one grant, so a lone key beside a client secret is reported as two
    // grants, not as a missing certificate.
    if (set[0].first == OAuthGrant::ClientAssertion && (oauth.ClientCertificate.empty() || oauth.ClientKey.empty()))
        FailSetting(mailServer, "Parameters OAuthClientCertificate and OAuthClientKey are needed together.");
    return set[0].first;
}

}  // namespace

bool IsHeloName(std::string_view name) {
    // The empty test also protects front() and back() below.
    if (name.size() > 255 || name.empty()) return false;
    if (name.front() == '[') return name.back() == ']' && name.find_first_of(" \t\r\n") == std::string_view::npos;
    // Dots may only stand between labels: "mail.example.com" passes, while ".example.com",
    // "example.com." and "mail..example.com" fail.
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

OAuthSettings ReadOAuthSettings(const INIFile& section, const std::string& mailServer, const InstallFolder& home,
                                bool forAuthorization) {
    OAuthSettings oauth;
    oauth.MailServer = mailServer;
    oauth.InstallRoot = home.Root();
    oauth.TokenEndpoint = section.GetSetting("OAuthTokenEndpoint");
    oauth.ClientId = section.GetSetting("OAuthClientId");
    oauth.Scope = section.GetSetting("OAuthScope");
    oauth.CAFile = ExistingFile(section, "OAuthCAFile", mailServer, home);
    oauth.ClientSecret = section.GetSetting("OAuthClientSecret");
    oauth.ClientCertificate = ExistingFile(section, "OAuthClientCertificate", mailServer, home);
    oauth.ClientKey = ExistingFile(section, "OAuthClientKey", mailServer, home);
    oauth.ServiceAccountFile = ExistingFile(section, "OAuthServiceAccountFile", mailServer, home);
    oauth.RefreshToken = section.GetSetting("OAuthRefreshToken");
    // All grant keys must have been read by now, because ChooseGrant decides from which of them
    // are filled. With `forAuthorization` it is skipped, as it would fail on a section that has no
    // refresh token yet; the endpoint and client id are still required below.
    oauth.Grant = forAuthorization ? OAuthGrant::RefreshToken : ChooseGrant(oauth, mailServer);
    // A service account's file names its own endpoint and client.
    if (oauth.Grant != OAuthGrant::ServiceAccount) {
        RequireSetting(oauth.TokenEndpoint, "OAuthTokenEndpoint", mailServer);
        RequireSetting(oauth.ClientId, "OAuthClientId", mailServer);
    }
    if (!oauth.TokenEndpoint.empty() && !StartsWithIgnoreCase(oauth.TokenEndpoint, "https://"))
        FailSetting(mailServer, "Parameter OAuthTokenEndpoint is " + oauth.TokenEndpoint +
                                    ". It must be an https:// address: the secrets sent there must travel encrypted.");
    // The same key also limits the SMTP connection, so one value in the section serves both.
    oauth.TimeoutSeconds = ParseTimeout(section.GetSetting("ConnectionTimeout"), mailServer);
    return oauth;
}

namespace {

SmtpSettings ReadSmtpSettings(const INIFile& section, const std::string& mailServer, const InstallFolder& home) {
    SmtpSettings smtp;
    smtp.Host = section.GetSetting("RemoteServerName");
    // The section's value always replaces the default port of SmtpSettings, and it must pass
    // ParsePort.
    smtp.Port = ParsePort(section.GetSetting("RemoteServerPort"), mailServer);
    smtp.Security = ParseSecurity(section.GetSetting("SmtpSecurity"), mailServer);
    const std::string caFile = section.GetSetting("SmtpCAFile");
    if (!caFile.empty()) {
        smtp.CAFile = BelowInstallation(caFile, home, "SmtpCAFile", mailServer);
        std::error_code ec;
        if (!fs::is_regular_file(smtp.CAFile, ec))
            FailSetting(mailServer, "Parameter SmtpCAFile names " + smtp.CAFile.string() + ", which is not a file.");
    }
    smtp.AuthenticationMethod = static_cast<int>(ParseNumber(section.GetSetting("AuthenticationMethod")).value_or(0));
    // With method 0 neither the user name nor the password is read, so credentials left in the
    // section stay out of an anonymous connection's settings.
    if (smtp.AuthenticationMethod != 0) smtp.Username = section.GetSetting("Username");
    // OAuth takes the place of the password: the OAuth keys are read and checked only for this
    // method, and Password then stays empty.
    if (smtp.AuthenticationMethod == kOAuthAuthentication)
        smtp.OAuth = ReadOAuthSettings(section, mailServer, home);
    else if (smtp.AuthenticationMethod != 0)
        smtp.Password = section.GetSetting("Password");
    smtp.HeloName = section.GetSetting("HeloName");
    // Empty is allowed and leaves the choice of name to the sending side; only a name that was
    // given is checked.
    if (!smtp.HeloName.empty() && !IsHeloName(smtp.HeloName))
        FailSetting(mailServer, "Parameter HeloName is " + smtp.HeloName +
                                    ". It must be a domain name (mail.example.com) or an address literal ([192.0.2.5]).");
    smtp.TimeoutSeconds = ParseTimeout(section.GetSetting("ConnectionTimeout"), mailServer);
    return smtp;
}

}  // namespace

MailServerConfig ReadMailServerConfig(const INIFile& section, const std::string& mailServer,
                                      const InstallFolder& home) {
    MailServerConfig config;
    // Only the exact text "1" selects the pickup folder; a missing key or any other value means
    // SMTP.
    config.UsesPickupFolder = section.GetSetting("SendMethod") == "1";
    // Just one branch runs, so a bad port or time-out cannot stop a server that delivers through a
    // folder, and its Smtp member keeps the defaults.
    if (config.UsesPickupFolder) {
        config.PickupFolder =
            BelowInstallation(section.GetSetting("LocalMailPickupFolder"), home, "LocalMailPickupFolder", mailServer);
    } else {
        config.Smtp = ReadSmtpSettings(section, mailServer, home);
    }
    return config;
}

}  // namespace pellora
