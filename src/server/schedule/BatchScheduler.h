// The operating system's task scheduler as the queue sees it: a job per
// scheduled batch, found and removed by its name, that runs a program once.
#pragma once

#include "server/queue/QueueTimes.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellora {

// One run of a program with a single argument, at a minute, under an account.
struct ScheduledRun {
    std::string JobName;
    std::filesystem::path Program;
    std::string Argument;
    std::filesystem::path WorkingFolder;
    std::string Account;  // a user name of this system
    LocalTime RunTime;    // the seconds are dropped: jobs run at the minute
};

// A scheduler that cannot do what was asked; what() says why in words.
class SchedulerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a job is found by: its name, or a name jobs carried before, which
// counts only for a job that runs in one of the folders given.
struct JobKey {
    std::string Name;
    std::string FormerName;  // empty: none
    std::vector<std::filesystem::path> FormerFolders;
};

class BatchScheduler {
public:
    virtual ~BatchScheduler() = default;
    virtual bool Exists(const JobKey& key) = 0;
    virtual void Create(const ScheduledRun& run) = 0;
    // Removes every job of this key; none is no failure.
    virtual void Remove(const JobKey& key) = 0;
};

}  // namespace pellora
