// "pellora queue": deliver, drop or show the batches of the queue.
//   pellora queue process ID | retry ID | clear ID | drop ID --task N |
//                 list | show ID | run-due | migrate --to ADDRESS   [--json]
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct QueueCommandOptions {
    std::string Action;  // the subcommand given
    std::string BatchId;
    std::size_t Task = 0;  // drop: from 1
    bool Json = false;
    std::string To;  // migrate: the shared store's address
};

CLI::App* AddQueueCommand(CLI::App& app, QueueCommandOptions& options, std::optional<std::string>& home);

// Runs the action and prints its outcome; returns the exit code.
int RunQueueCommand(const QueueCommandOptions& options, const std::optional<std::string>& home);

}  // namespace pellora
