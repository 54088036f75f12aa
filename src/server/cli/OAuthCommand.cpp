/*
 * Signs in to a mail server's OAuth provider by a device code and stores the refresh token in that
 * server's section. Authorize checks the section name, reads its OAuth settings, picks the device
 * endpoint and shows the user the address and code while AuthorizeDevice obtains the token. It
 * reports trouble by throwing, and RunOAuthCommand turns that into a message on standard error and
 * exit code 1.
 */
#include "server/cli/OAuthCommand.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "common/TextCase.h"
#include "server/mail/DeviceAuthorization.h"
#include "server/mail/MailServerConfig.h"
#include "server/settings/INIFile.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace pellora {
namespace {

constexpr std::string_view kMailPrefix = "MAIL:";

std::string Authorize(const OAuthCommandOptions& options, const InstallFolder& home) {
    // The size test refuses a bare "MAIL:", which has the prefix but names no server.
    if (!StartsWithIgnoreCase(options.Section, kMailPrefix) || options.Section.size() == kMailPrefix.size())
        throw std::runtime_error("Name the mail server section as MAIL:<name>, not " + options.Section + ".");
    const std::string mailServer = options.Section.substr(kMailPrefix.size());
    INIFile section(home);
    section.LoadMailIni(mailServer);
    const OAuthSettings settings = ReadOAuthSettings(section, mailServer, home, /*forAuthorization=*/true);
    // An endpoint given on the command line wins; otherwise it is derived from the token endpoint,
    // and an empty result means that could not be done.
    const std::string device =
        !options.DeviceEndpoint.empty() ? options.DeviceEndpoint : DefaultDeviceEndpoint(settings.TokenEndpoint);
    if (device.empty())
        throw std::runtime_error("Pellora cannot tell the device endpoint from OAuthTokenEndpoint " +
                                 settings.TokenEndpoint + "; give it with --device-endpoint.");
    std::string refreshToken = AuthorizeDevice(settings, device, [&](const DeviceCode& code) {
        std::cout << "To sign in as " << ForTerminal(section.GetSetting("Username")) << ", open "
                  << code.VerificationUri << " and enter the code " << code.UserCode << "\n";
        if (!code.Message.empty()) std::cout << code.Message << "\n";
        // std::endl flushes, so the instructions are on screen before the wait begins, even when
        // the output is buffered.
        std::cout << "Waiting for the sign-in..." << std::endl;
    });
    // Reached only once a token has been returned; a failed sign-in leaves by exception and does
    // not touch the stored setting. The section may have been typed as "mail:office", but it is
    // written as "MAIL:office".
    StoreSetting(home, "MAIL:" + mailServer, "OAuthRefreshToken", refreshToken);
    return mailServer;
}

}  // namespace

CLI::App* AddOAuthCommand(CLI::App& app, OAuthCommandOptions& options) {
    CLI::App* oauth = app.add_subcommand("oauth", "OAuth 2.0 logins of mail servers");
    // "oauth" by itself does nothing, so the parser insists on a subcommand.
    oauth->require_subcommand(1);
    CLI::App* authorize =
        oauth->add_subcommand("authorize", "Sign in as the mailbox of a mail server section and store its refresh token");
    authorize->add_option("section", options.Section, "The section, MAIL:<name>")->required();
    authorize->add_option("--device-endpoint", options.DeviceEndpoint,
                          "The provider's device authorization address (told from OAuthTokenEndpoint for Microsoft "
                          "and Google)");
    return oauth;
}

int RunOAuthCommand(const OAuthCommandOptions& options, const std::optional<std::string>& home) {
    try {
        const std::string mailServer = Authorize(options, InstallFolder::Resolve(home));
        std::cout << "The refresh token of MAIL:" << ForTerminal(mailServer)
                  << " is stored; set AuthenticationMethod=3 and remove any other OAuth grant of the section.\n";
        return 0;
    } catch (const PelloraError& e) {
        // Caught ahead of the general handler because only this type carries an error number to
        // print.
        std::cerr << "Error " << e.Number() << ": " << ForTerminal(e.Description(), LineBreaks::Kept) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "Error: " << ForTerminal(e.what(), LineBreaks::Kept) << "\n";
    }
    return 1;
}

}  // namespace pellora
