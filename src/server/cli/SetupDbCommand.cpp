/*
 * Binds the setup-db arguments and runs the installation through config::SetupDatabase. Success is
 * told on standard output with exit code 0; the failures caught here go to standard error with
 * exit code 1, each kind with its own wording about the state of the database.
 */
#include "server/cli/SetupDbCommand.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "config/setup/DatabaseSetup.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace pellora {

CLI::App* AddSetupDbCommand(CLI::App& app, SetupDbCommandOptions& options) {
    CLI::App* command = app.add_subcommand(
        "setup-db", "Install sp_sendPLR for an SQL section into its database (in one transaction where the database allows)");
    command->add_option("SECTION", options.Section, "The SQL section, without \"SQL:\"")->required();
    // When the option is missing, Database stays empty, and the empty string is what SetupDatabase
    // receives.
    command->add_option("--database", options.Database, "The database (default: the section's OutboxDatabase)");
    return command;
}

int RunSetupDbCommand(const SetupDbCommandOptions& options, const std::optional<std::string>& home) {
    try {
        const config::DatabaseSetupResult done =
            config::SetupDatabase(InstallFolder::Resolve(home), options.Section, options.Database);
        // Names the database from the result, not from the options, since the option may have been
        // left empty.
        std::cout << (done.Outbox ? "Installed the outbox and sp_sendPLR into "
                                  : "Installed sp_sendPLR into ")
                  << ForTerminal(done.Database) << " for SQL section " << ForTerminal(options.Section) << ".\n";
        if (done.KeyStored) std::cout << "A new ApiKey was made and stored in the section.\n";
        return 0;
    } catch (const config::PartialSetupError& e) {
        // Caught ahead of SetupError and printed without its closing sentence, because a partial
        // setup may have left changes in the database.
        std::cerr << ForTerminal(e.Title()) << ": " << ForTerminal(e.what(), LineBreaks::Kept) << "\n";
    } catch (const config::SetupError& e) {
        std::cerr << ForTerminal(e.Title()) << ": " << ForTerminal(e.what(), LineBreaks::Kept) << "\n"
                  << "Nothing was changed in the database.\n";
    } catch (const PelloraError& e) {
        std::cerr << "Error " << e.Number() << ": " << ForTerminal(e.Description(), LineBreaks::Kept) << "\n";
    }
    return 1;
}

}  // namespace pellora
