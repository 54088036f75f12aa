// "pellora history": what became of the requests of the last days.
//   pellora history [--since WHEN] [--failed] [--json]
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace pellora {

struct HistoryCommandOptions {
    std::optional<std::string> Since;
    bool FailedOnly = false;
    bool Json = false;
};

CLI::App* AddHistoryCommand(CLI::App& app, HistoryCommandOptions& options);

// Prints the entries; returns the exit code.
int RunHistoryCommand(const HistoryCommandOptions& options, const std::optional<std::string>& home);

// "2026-12-14", "2026-12-14 18:30[:05]" (local time), or a span back from
// `now`: "90m", "12h", "7d". Empty when the text is none of these.
std::optional<std::int64_t> ParseSince(const std::string& text, std::int64_t now);

}  // namespace pellora
