#include "server/mail/DeviceAuthorization.h"

#include "common/TerminalText.h"
#include "common/TextCase.h"
#include "server/mail/TokenEndpoint.h"
#include "server/mail/TokenSource.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pellora {
namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

long NumberField(const nlohmann::json& body, const char* name, long fallback) {
    const auto found = body.find(name);
    if (found != body.end() && found->is_number_integer()) return found->get<long>();
    return fallback;
}

}  // namespace

std::string DefaultDeviceEndpoint(const std::string& tokenEndpoint) {
    static constexpr std::string_view kMicrosoftToken = "/oauth2/v2.0/token";
    if (tokenEndpoint.ends_with(kMicrosoftToken))
        return tokenEndpoint.substr(0, tokenEndpoint.size() - kMicrosoftToken.size()) + "/oauth2/v2.0/devicecode";
    if (EqualsIgnoreCase(tokenEndpoint, "https://oauth2.googleapis.com/token"))
        return "https://oauth2.googleapis.com/device/code";
    return {};
}

std::string AuthorizeDevice(const OAuthSettings& settings, const std::string& deviceEndpoint,
                            const std::function<void(const DeviceCode&)>& show) {
    if (!StartsWithIgnoreCase(deviceEndpoint, "https://"))
        throw TokenError("The device endpoint must be an https:// address.");
    const EndpointOptions options{settings.CAFile, settings.TimeoutSeconds};
    FormFields request{{"client_id", settings.ClientId}};
    if (!settings.Scope.empty()) request.emplace_back("scope", settings.Scope);
    const EndpointAnswer started = PostForm(deviceEndpoint, request, options);
    if (started.Status != 200 || started.Body.contains("error"))
        throw TokenError(DescribeRefusal(deviceEndpoint, started));
    const std::string deviceCode = TextField(started.Body, "device_code");
    DeviceCode code{TextField(started.Body, "user_code"), TextField(started.Body, "verification_uri"),
                    TextField(started.Body, "message")};
    if (code.VerificationUri.empty()) code.VerificationUri = TextField(started.Body, "verification_url");  // Google
    if (deviceCode.empty() || code.UserCode.empty() || code.VerificationUri.empty())
        throw TokenError("The device endpoint " + deviceEndpoint + " answered without a device_code, user_code or "
                         "verification_uri.");
    code = {ForTerminal(code.UserCode), ForTerminal(code.VerificationUri), ForTerminal(code.Message)};
    show(code);

    long interval = std::max(1L, NumberField(started.Body, "interval", 5));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(NumberField(started.Body, "expires_in", 900));
    const FormFields poll{{"grant_type", kDeviceCodeGrant}, {"client_id", settings.ClientId}, {"device_code", deviceCode}};
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        const EndpointAnswer answer = PostForm(settings.TokenEndpoint, poll, options);
        const std::string error = TextField(answer.Body, "error");
        if (error == "authorization_pending" || error == "slow_down") {
            if (error == "slow_down") interval += 5;
            if (std::chrono::steady_clock::now() >= deadline)
                throw TokenError("The code expired before anyone signed in. Run the command again.");
            continue;
        }
        TokenGrantResult result = ReadTokenAnswer(settings.TokenEndpoint, answer);
        if (result.RefreshToken.empty())
            throw TokenError("The token endpoint gave no refresh token. Ask for the offline_access scope as well "
                             "(Microsoft), or use a client that may keep access.");
        return result.RefreshToken;
    }
}

}  // namespace pellora
