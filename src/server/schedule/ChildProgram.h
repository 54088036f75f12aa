// Runs a helper program from an argument vector (never through a shell), feeds
// it a text on standard input and collects what it writes, within limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora {

struct ProgramCall {
    std::vector<std::string> Arguments;  // [0] is the program's path
    std::vector<std::string> Environment;  // "NAME=value"; nothing else is passed
    std::filesystem::path WorkingFolder;   // empty: this process's own
    std::string Input;
};

struct ProgramLimits {
    std::chrono::milliseconds Wait{30'000};
    std::size_t MaxOutputBytes = 1024 * 1024;
};

struct ProgramOutcome {
    int ExitCode = -1;        // -1 when it ended by a signal
    std::string Output;       // standard output and error together
    bool OutputCut = false;   // more came than MaxOutputBytes
    bool Succeeded() const { return ExitCode == 0; }
};

// Raises SchedulerError when the program cannot start, or when it has not
// ended within the wait (it and its children are then killed).
ProgramOutcome RunChildProgram(const ProgramCall& call, const ProgramLimits& limits);

}  // namespace pellora
