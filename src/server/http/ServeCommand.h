// `pellora serve`: runs the daemon in the foreground until SIGTERM or SIGINT,
// then lets the requests under way finish and stops.
#pragma once

#include "common/InstallFolder.h"

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct ServeOptions {
    std::optional<int> Port;  // overrides the setting ApiPort
};

// Adds the subcommand to `app`; it takes --home too, into the program's own
// `home` option, so that it may stand on either side of "serve".
CLI::App* AddServeCommand(CLI::App& app, ServeOptions& options, std::optional<std::string>& home);

// Returns the exit code: 0 after a clean stop, 1 when the daemon cannot start.
int RunServe(const InstallFolder& home, const ServeOptions& options);
int RunServeCommand(const ServeOptions& options, const std::optional<std::string>& home);

}  // namespace pellora
