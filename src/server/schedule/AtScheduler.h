// The batch scheduler on atd: a job per batch, queued with at(1), named by a
// marker comment in its script and found again through atq and at -c.
#pragma once

#include "server/schedule/BatchScheduler.h"
#include "server/schedule/ChildProgram.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

struct AtPrograms {
    std::string At = "at";
    std::string Atq = "atq";
    std::string Atrm = "atrm";
    std::string Runuser = "runuser";
    std::filesystem::path AtdPidFile = "/run/atd.pid";
};

// How often atq, at -c or atrm is run again when a job vanished while it
// listed them.
inline constexpr int kAtqAttempts = 10;

// The comment line that names a job in its script.
std::string JobMarker(const std::string& jobName);

// The job's shell script: the marker, then cd and exec, every value quoted.
std::string JobScript(const ScheduledRun& run);

// Whether a job's script (as at -c shows it) is one the key finds.
bool ScriptMatches(const std::string& script, const JobKey& key);

// `text` as one word for sh, whatever it holds.
std::string ShellQuoted(const std::string& text);

class AtScheduler : public BatchScheduler {
public:
    explicit AtScheduler(AtPrograms programs = {}, ProgramLimits limits = {});

    bool Exists(const JobKey& key) override;
    void Create(const ScheduledRun& run) override;
    void Remove(const JobKey& key) override;

    // The script of every queued job that the key finds, by job number.
    std::vector<std::pair<std::string, std::string>> JobsNamed(const JobKey& key);

private:
    ProgramOutcome Run(std::vector<std::string> arguments, const std::string& input = {},
                       const std::filesystem::path& folder = {}, std::vector<std::string> environment = {});
    // atq, at -c or atrm, run again while it meets a job that vanished.
    ProgramOutcome RunAtTool(const std::vector<std::string>& arguments);
    std::vector<std::string> JobNumbers();

    AtPrograms programs_;
    ProgramLimits limits_;
};

}  // namespace pellora
