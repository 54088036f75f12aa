// The pellora command: one program for every way of reaching the server.
#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/InstallationUser.h"
#include "common/Scrambler.h"
#include "common/TerminalText.h"
#include "common/ScramblerKey.h"
#include "config/cli/ConfigCommand.h"
#include "server/cli/HistoryCommand.h"
#include "server/cli/OAuthCommand.h"
#include "server/cli/QueueCommand.h"
#include "server/cli/SendCommand.h"
#include "server/cli/SetupDbCommand.h"
#include "server/http/ServeCommand.h"
#include "server/settings/Installation.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace {

int RunInit(const std::string& folder, const std::optional<std::string>& templateOption) {
    // The template folder is resolved before InitInstallFolder runs, so a failure there comes
    // before any folder is made.
    pellora::InitInstallFolder(folder, pellora::ResolveTemplateFolder(templateOption));
    std::cout << "Created the installation folder " << folder << "\n";
    return 0;
}

// Reads a password on standard input and prints its scrambled form for Pellora.ini.
int RunScramble(const std::optional<std::string>& home) {
    // Loading the key first lets a failure show before anyone has typed a password.
    const std::string key = pellora::LoadScramblerKey(pellora::InstallFolder::Resolve(home));
    std::string password;
    std::getline(std::cin, password);
    // Only the first line counts, and getline has removed its line feed. Input with Windows line
    // ends still has the carriage return, which would otherwise be scrambled as part of the
    // password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::cout << pellora::EncryptString(password, key) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Pellora: mails what a database query returns."};
    app.set_version_flag("--version", PELLORA_VERSION);
    // Exactly one subcommand must be given. The dispatch at the end relies on this: whatever is
    // none of the tested commands can only be scramble.
    app.require_subcommand(1);
    // CLI11 keeps a reference to this variable and fills it during the parse. It is still empty
    // while the commands are being added, and it has to live until the parse is over.
    std::optional<std::string> home;
    app.add_option("--home", home, "Installation folder (default: $PELLORA_HOME, else the program's folder)");

    std::string initFolder;
    std::optional<std::string> templateFolder;
    CLI::App* init = app.add_subcommand("init", "Create an installation folder with its settings file and key");
    init->add_option("folder", initFolder, "The folder to create")->required();
    init->add_option("--template", templateFolder, "Template folder to copy from");

    // No pointer is kept for this one; the user check below asks for it by name.
    app.add_subcommand("scramble", "Read a password on standard input and print it scrambled for Pellora.ini");

    pellora::SendCommandOptions sendOptions;
    CLI::App* send = pellora::AddSendCommand(app, sendOptions, home);

    pellora::QueueCommandOptions queueOptions;
    CLI::App* queue = pellora::AddQueueCommand(app, queueOptions, home);

    pellora::HistoryCommandOptions historyOptions;
    CLI::App* history = pellora::AddHistoryCommand(app, historyOptions);

    pellora::OAuthCommandOptions oauthOptions;
    CLI::App* oauth = pellora::AddOAuthCommand(app, oauthOptions);

    pellora::ConfigCommandOptions configOptions;
    CLI::App* config = pellora::AddConfigCommand(app, configOptions);

    pellora::SetupDbCommandOptions setupDbOptions;
    CLI::App* setupDb = pellora::AddSetupDbCommand(app, setupDbOptions);

    pellora::ServeOptions serveOptions;
    CLI::App* serve = pellora::AddServeCommand(app, serveOptions, home);

    // The macro returns from main by itself on a wrong command line, and also after printing the
    // help or the version, so nothing below runs then.
    CLI11_PARSE(app, argc, argv);
    // The check comes before any command can write. For init it concerns the folder to be created,
    // not --home; for the others it concerns the resolved installation folder.
    try {
        // Every command but scramble writes the installation (the history and
        // the queue's lock file too, when only reading).
        if (init->parsed())
            pellora::RequireInstallationUser(initFolder);
        else if (!app.got_subcommand("scramble"))
            pellora::RequireInstallationUser(pellora::InstallFolder::Resolve(home).Root());
    } catch (const pellora::WrongUserError& e) {
        std::cerr << "Error: " << pellora::ForTerminal(e.what()) << "\n";
        return 1;
    }
    // These commands return their own exit codes and run outside the try block below. Since one
    // subcommand at most was parsed, the order of the tests does not matter.
    if (send->parsed()) return pellora::RunSendCommand(sendOptions, home);
    if (queue->parsed()) return pellora::RunQueueCommand(queueOptions, home);
    if (history->parsed()) return pellora::RunHistoryCommand(historyOptions, home);
    if (oauth->parsed()) return pellora::RunOAuthCommand(oauthOptions, home);
    if (serve->parsed()) return pellora::RunServeCommand(serveOptions, home);
    if (setupDb->parsed()) return pellora::RunSetupDbCommand(setupDbOptions, home);
    if (config->parsed()) return pellora::RunConfigCommand(configOptions, home, std::cin);
    // Serves init and scramble alone. The handler for PelloraError stands first because it can
    // print the number and source, which a plain exception lacks.
    try {
        if (init->parsed()) return RunInit(initFolder, templateFolder);
        return RunScramble(home);
    } catch (const pellora::PelloraError& e) {
        std::cerr << "Error " << e.Number() << ": " << pellora::ForTerminal(e.Description(), pellora::LineBreaks::Kept)
                  << "\nSource: " << pellora::ForTerminal(e.Source()) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "Error: " << pellora::ForTerminal(e.what(), pellora::LineBreaks::Kept) << "\n";
    }
    // Reached only after one of the handlers has printed its error.
    return 1;
}
