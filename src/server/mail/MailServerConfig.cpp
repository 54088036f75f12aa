/*
 * Turns the delivery keys of one settings section into a MailServerConfig. SendMethod chooses
 * between the pickup folder and SMTP, and only the keys of the chosen way are read, so a bad value
 * of the other way does no harm. The helpers take the server name just to name the section in a
 * failure. Since FailSetting throws, the caller gets a complete configuration or none.
 */
#include "server/mail/MailServerConfig.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "server/mail/MailErrors.h"

#include <cmath>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Being noreturn, it lets the value-returning helpers end in a call to it without a return after
// it.
[[noreturn]] void FailSetting(const std::string& mailServer, const std::string& what) {
    throw PelloraError(kMailBadServerSetting, ServerSource("Mail", "SendMail"),
                       what + " Section MAIL:" + mailServer + ". Please check configuration settings for Pellora.");
}

// A missing value counts as "auto", but an unknown word fails instead of falling back to a
// default.
SmtpSecurity ParseSecurity(const std::string& value, const std::string& mailServer) {
    if (value.empty() || EqualsIgnoreCase(value, "auto")) return SmtpSecurity::Auto;
    if (EqualsIgnoreCase(value, "starttls")) return SmtpSecurity::StartTls;
    if (EqualsIgnoreCase(value, "tls")) return SmtpSecurity::Tls;
    if (EqualsIgnoreCase(value, "none")) return SmtpSecurity::None;
    FailSetting(mailServer, "Parameter SmtpSecurity is " + value + ". Possible values are auto, starttls, tls and none.");
}

// An absolute path is taken as it stands. Anything Locate throws for a relative one is turned into
// a setting failure that names the key and the value.
fs::path BelowInstallation(const std::string& value, const InstallFolder& home, const std::string& key,
                           const std::string& mailServer) {
    const fs::path path(value);
    if (path.is_absolute()) return path;
    try {
        return home.Locate(value);
    } catch (const std::exception& e) {
        FailSetting(mailServer, "Parameter " + key + " (" + value + ") is not a usable path: " + e.what() + ".");
    }
}

int ParsePort(const std::string& value, const std::string& mailServer) {
    const std::optional<double> number = ParseNumber(value);
    // "587" passes, "25.5" differs from its floor, and "0" and "70000" are out of range. Testing
    // the range first also keeps the cast to int below from overflowing.
    if (!number || *number != std::floor(*number) || *number < 1 || *number > 65535)
        FailSetting(mailServer, "Parameter RemoteServerPort is " + value + ". It must be a whole number from 1 to 65535.");
    return static_cast<int>(*number);
}

// Unlike the port, fractions are allowed: "2.5" stays 2.5 seconds.
double ParseTimeout(const std::string& value, const std::string& mailServer) {
    const std::optional<double> number = ParseNumber(value);
    if (!number || *number < 0 || *number > 86400)
        FailSetting(mailServer, "Parameter ConnectionTimeout is " + value +
                                    ". It must be a number of seconds from 0 (no limit of its own) to 86400.");
    return *number;
}

SmtpSettings ReadSmtpSettings(const INIFile& section, const std::string& mailServer, const InstallFolder& home) {
    SmtpSettings smtp;
    smtp.Host = section.GetSetting("RemoteServerName");
    smtp.Port = ParsePort(section.GetSetting("RemoteServerPort"), mailServer);
    smtp.Security = ParseSecurity(section.GetSetting("SmtpSecurity"), mailServer);
    const std::string caFile = section.GetSetting("SmtpCAFile");
    if (!caFile.empty()) {
        smtp.CAFile = BelowInstallation(caFile, home, "SmtpCAFile", mailServer);
        // With an error code, is_regular_file returns false instead of throwing, so a missing file
        // or an inaccessible folder also ends in the setting failure below.
        std::error_code ec;
        if (!fs::is_regular_file(smtp.CAFile, ec))
            FailSetting(mailServer, "Parameter SmtpCAFile names " + smtp.CAFile.string() + ", which is not a file.");
    }
    smtp.AuthenticationMethod = static_cast<int>(ParseNumber(section.GetSetting("AuthenticationMethod")).value_or(0));
    // Without a login the credentials are not read and stay empty in the result.
    if (smtp.AuthenticationMethod != 0) {
        smtp.Username = section.GetSetting("Username");
        smtp.Password = section.GetSetting("Password");
    }
    smtp.TimeoutSeconds = ParseTimeout(section.GetSetting("ConnectionTimeout"), mailServer);
    return smtp;
}

}  // namespace

MailServerConfig ReadMailServerConfig(const INIFile& section, const std::string& mailServer,
                                      const InstallFolder& home) {
    MailServerConfig config;
    // Only the exact text "1" selects the pickup folder; any other value, an empty one included,
    // leads to SMTP.
    config.UsesPickupFolder = section.GetSetting("SendMethod") == "1";
    if (config.UsesPickupFolder) {
        config.PickupFolder =
            BelowInstallation(section.GetSetting("LocalMailPickupFolder"), home, "LocalMailPickupFolder", mailServer);
    } else {
        config.Smtp = ReadSmtpSettings(section, mailServer, home);
    }
    return config;
}

}  // namespace pellora
