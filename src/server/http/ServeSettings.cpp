#include "server/http/ServeSettings.h"

#include "common/Numeric.h"
#include "server/http/ApiErrors.h"
#include "server/settings/INIFile.h"

#include <cmath>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr int kStatusInternal = 500;

[[noreturn]] void BadSetting(const std::string& key, const std::string& expected) {
    throw ApiError(kStatusInternal, kApiErrorServeSetting, "LoadServeSettings",
                   "Setting " + key + " of section " + kAdminSection + " must be " + expected +
                       ". Please check configuration settings for Pellora.");
}

// A whole number from `low` to `high`, or `fallback` when the setting is blank.
int WholeNumber(const INIFile& admin, const std::string& key, int fallback, int low, int high) {
    const std::string text = admin.GetSetting(key);
    if (text.empty()) return fallback;
    const std::optional<double> number = ParseNumber(text);
    // The floor test refuses 1.5, and the range test must precede the cast below, because
    // converting a double that does not fit an int is undefined.
    if (!number || std::floor(*number) != *number || *number < low || *number > high)
        BadSetting(key, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(*number);
}

fs::path InstallPath(const InstallFolder& home, const std::string& value) {
    const fs::path path(value);
    return path.is_absolute() ? path : home.Locate(value);
}

std::optional<int> ReadPort(const INIFile& admin) {
    const std::string text = admin.GetSetting("ApiPort");
    // Blank is not "off": it falls through to the default port, so TCP is given up only by saying
    // so.
    if (EqualsIgnoreCase(text, "off")) return std::nullopt;
    return WholeNumber(admin, "ApiPort", kDefaultApiPort, 0, 65535);
}

}  // namespace

ServeSettings LoadServeSettings(const InstallFolder& home) {
    INIFile admin(home);
    admin.LoadAdminIni();
    ServeSettings settings;
    settings.Port = ReadPort(admin);
    if (const std::string socket = admin.GetSetting("ApiSocket"); !socket.empty())
        settings.Socket = InstallPath(home, socket);
    if (!settings.Port && settings.Socket.empty()) BadSetting("ApiPort", "a port number when ApiSocket is not set");
    // The kernel's limit for the path of a Unix socket.
    if (settings.Socket.string().size() > 107) BadSetting("ApiSocket", "a path of at most 107 bytes");
    settings.Workers = WholeNumber(admin, "ApiWorkers", settings.Workers, 1, 1024);
    settings.Waiting = WholeNumber(admin, "ApiWaiting", settings.Waiting, 0, 4096);
    settings.WaitSeconds = WholeNumber(admin, "ApiWaitSeconds", settings.WaitSeconds, 0, 3600);
    settings.MaxBodyBytes = static_cast<std::size_t>(
        WholeNumber(admin, "ApiMaxBodyBytes", static_cast<int>(settings.MaxBodyBytes), 1024, 1 << 30));
    settings.KeepAliveSeconds = WholeNumber(admin, "ApiKeepAliveSeconds", settings.KeepAliveSeconds, 0, 60);
    settings.KeepAliveRequests = WholeNumber(admin, "ApiKeepAliveRequests", settings.KeepAliveRequests, 1, 100000);
    settings.KeepAliveConnections =
        WholeNumber(admin, "ApiKeepAliveConnections", settings.KeepAliveConnections, 0, 4096);
    const std::string certificate = admin.GetSetting("ApiCertificate");
    const std::string certificateKey = admin.GetSetting("ApiCertificateKey");
    if (certificate.empty() != certificateKey.empty())
        BadSetting(certificate.empty() ? "ApiCertificate" : "ApiCertificateKey",
                   "set together with " + std::string(certificate.empty() ? "ApiCertificateKey" : "ApiCertificate"));
    if (!certificate.empty()) {
        settings.Certificate = InstallPath(home, certificate);
        settings.CertificateKey = InstallPath(home, certificateKey);
    }
    return settings;
}

}  // namespace pellora
