// "pellora queue": deliver, drop or show the batches of the queue.
//   pellora queue process ID | clear ID | list | run-due   [--json]
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct QueueCommandOptions {
    std::string Action;  // the subcommand given
    std::string BatchId;
    bool Json = false;
};

CLI::App* AddQueueCommand(CLI::App& app, QueueCommandOptions& options, std::optional<std::string>& home);

// Runs the action and prints its outcome; returns the exit code.
int RunQueueCommand(const QueueCommandOptions& options, const std::optional<std::string>& home);

}  // namespace pellora
