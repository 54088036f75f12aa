// "pellora config": an installation's settings from the command line, over
// the configuration program's model.
//   pellora config show [SECTION] [--json]
//   pellora config get SECTION KEY [--json]
//   pellora config set SECTION KEY=VALUE|SECRETKEY...   (a secret's value: one line on standard input)
//   pellora config delete SECTION [KEY]
//   pellora config check [--json]
//   pellora config test-mail SERVER --to ADDRESS
//   pellora config test-sql SECTION --to ADDRESS
// SECTION is ADMIN:Pellora, SQL:name, MAIL:name or QUEUE:name (a queue definition).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace pellora {

// Exit codes a script can tell apart.
inline constexpr int kConfigDone = 0;
inline constexpr int kConfigFailed = 1;     // could not load, save or send
inline constexpr int kConfigRefused = 2;    // the input was refused; nothing was written
inline constexpr int kConfigFaults = 3;     // check found at least one error
inline constexpr int kConfigNotFound = 4;   // no such section or key

struct ConfigCommandOptions {
    std::string Section;
    std::string Key;
    std::vector<std::string> Assignments;
    std::string To;
    bool Json = false;
    CLI::App* Show = nullptr;
    CLI::App* Get = nullptr;
    CLI::App* Set = nullptr;
    CLI::App* Delete = nullptr;
    CLI::App* Check = nullptr;
    CLI::App* TestMail = nullptr;
    CLI::App* TestSql = nullptr;
};

CLI::App* AddConfigCommand(CLI::App& app, ConfigCommandOptions& options);

// Runs the subcommand given; secrets are read from `secrets`, one line each.
int RunConfigCommand(const ConfigCommandOptions& options, const std::optional<std::string>& home, std::istream& secrets);

}  // namespace pellora
