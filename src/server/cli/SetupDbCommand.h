// "pellora setup-db": installs an SQL section's binding into its database.
//   pellora setup-db SECTION [--database DB]
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct SetupDbCommandOptions {
    std::string Section;
    std::string Database;
};

CLI::App* AddSetupDbCommand(CLI::App& app, SetupDbCommandOptions& options);

// Installs and says what was done; returns the exit code (0, or 1 on failure).
int RunSetupDbCommand(const SetupDbCommandOptions& options, const std::optional<std::string>& home);

}  // namespace pellora
