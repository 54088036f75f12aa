// How Send reaches one mail server: the delivery keys of a "MAIL:" section,
// checked and turned into typed values. Bad values fail with 50035 naming the
// key, so a typo never silently weakens the connection.
#pragma once

#include "common/InstallFolder.h"
#include "server/settings/INIFile.h"

#include <filesystem>
#include <string>

namespace pellora {

// SmtpSecurity: "auto" STARTTLS when offered (required when logging in),
// "starttls" required, "tls" implicit TLS (port 465), "none" never.
enum class SmtpSecurity { Auto, StartTls, Tls, None };

struct SmtpSettings {
    std::string Host;
    int Port = 25;
    SmtpSecurity Security = SmtpSecurity::Auto;
    std::filesystem::path CAFile;  // empty: the system's certificate store
    int AuthenticationMethod = 0;  // 0 anonymous, 1 PLAIN or LOGIN, 2 NTLM
    std::string Username;
    std::string Password;
    double TimeoutSeconds = 0;  // 0: libcurl's own limits
};

struct MailServerConfig {
    bool UsesPickupFolder = false;
    std::filesystem::path PickupFolder;
    SmtpSettings Smtp;
};

// `section` has been loaded by LoadMailIni(`mailServer`); relative paths are
// taken below the installation folder.
MailServerConfig ReadMailServerConfig(const INIFile& section, const std::string& mailServer,
                                      const InstallFolder& home);

}  // namespace pellora
