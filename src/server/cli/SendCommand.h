// "pellora send": one request run in-process. Every argument of the request
// is a long option named after it; the result rows go to standard output,
// one per line (or as JSON), a failure to standard error with exit code 1.
#pragma once

#include "server/request/SendMailArguments.h"

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct SendCommandOptions {
    SendMailArguments Arguments;
    bool Json = false;
};

// Adds the subcommand to `app`. It takes --home too, into the program's own
// `home` option, so that it may stand on either side of "send".
CLI::App* AddSendCommand(CLI::App& app, SendCommandOptions& options, std::optional<std::string>& home);

// Runs the request and prints its outcome; returns the exit code.
int RunSendCommand(SendCommandOptions options, const std::optional<std::string>& home);

}  // namespace pellora
