// The device-authorization grant (RFC 8628) that gives a mail server its
// refresh token: the endpoint hands out a code, a person enters it at the
// address shown and signs in as the mailbox, and polling the token endpoint
// then yields the refresh token that AuthenticationMethod=3 uses.
#pragma once

#include "server/mail/MailServerConfig.h"
#include "server/mail/TokenError.h"

#include <functional>
#include <string>

namespace pellora {

struct DeviceCode {
    std::string UserCode;
    std::string VerificationUri;
    std::string Message;  // the provider's own instructions, when it gives them
};

// Microsoft's and Google's device endpoints, told from their token endpoints;
// empty for any other.
std::string DefaultDeviceEndpoint(const std::string& tokenEndpoint);

// Runs the grant: `show` is called once with the code; polls every interval
// the endpoint asks for (at least a second) until the person has signed in,
// refused, or the code expired. Returns the refresh token; throws TokenError.
std::string AuthorizeDevice(const OAuthSettings& settings, const std::string& deviceEndpoint,
                            const std::function<void(const DeviceCode&)>& show);

}  // namespace pellora
