// "pellora oauth authorize MAIL:<name>": gives a mail server section its
// OAuth 2.0 refresh token by the device-authorization grant. It prints the
// address and the code a person enters to sign in as the mailbox, waits, and
// stores the refresh token scrambled in the section; it never prints a token.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct OAuthCommandOptions {
    std::string Section;         // "MAIL:<name>"
    std::string DeviceEndpoint;  // empty: told from OAuthTokenEndpoint
};

CLI::App* AddOAuthCommand(CLI::App& app, OAuthCommandOptions& options);

// Returns the exit code.
int RunOAuthCommand(const OAuthCommandOptions& options, const std::optional<std::string>& home);

}  // namespace pellora
