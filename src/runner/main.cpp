// pelrun: delivers one batch of the queue and records the outcome. The
// scheduler starts it in the installation folder with the batch ID as its
// command line; by hand, run it there (or with PELLORA_HOME set).
//   pelrun 2026-12-16 08-00
// Exit status: 0 processed, 1 processed with errors, 2 failed.
#include "common/InstallFolder.h"
#include "common/InstallationUser.h"
#include "common/TerminalText.h"
#include "runner/QueueRunner.h"
#include "server/schedule/ScheduleBatchStarter.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

using namespace pellora;

// The whole command line is the ID (it holds a space and may come unquoted).
std::string BatchIdOf(int argc, char** argv) {
    std::string id;
    for (int i = 1; i < argc; ++i) id += (i > 1 ? " " : "") + std::string(argv[i]);
    return id;
}

// $PELLORA_HOME, else the working folder when it is an installation (the
// scheduler starts pelrun there), else the program's own folder.
InstallFolder RunnerHome() {
    if (const char* home = std::getenv("PELLORA_HOME"); home && *home) return InstallFolder(home);
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec && std::filesystem::exists(here / "Pellora.ini", ec)) return InstallFolder(here);
    return InstallFolder(ExecutableFolder());
}

}  // namespace

constexpr const char* kUsage =
    "Usage: pelrun BATCH-ID | --help | --version\n"
    "Delivers one batch of queued mail as digests and records the outcome in syslog\n"
    "and Logs/pelrun.log. The installation folder is $PELLORA_HOME, else the working\n"
    "folder when it holds Pellora.ini, else the program's own folder.\n"
    "Exit status: 0 processed, 1 processed with errors, 2 failed.\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "pelrun " << PELLORA_VERSION << "\n";
        return 0;
    }
    const InstallFolder home = RunnerHome();
    try {
        // Before the run log: a log made by root would shut its owner out.
        RequireInstallationUser(home.Root());
    } catch (const WrongUserError& e) {
        std::cerr << "pelrun: " << ForTerminal(e.what()) << "\n";
        return static_cast<int>(RunStatus::Failed);
    }
    std::string logFailure;
    const BatchRunOutcome outcome = RunBatch(home, BatchIdOf(argc, argv), &logFailure, MakeRetryStarter(home));
    (outcome.Status == RunStatus::Processed ? std::cout : std::cerr) << ForTerminal(outcome.Entry.Text, LineBreaks::Kept) << "\n";
    if (!logFailure.empty()) std::cerr << "pelrun: could not write " << kRunLogFile << ": " << ForTerminal(logFailure) << "\n";
    return static_cast<int>(outcome.Status);
}
