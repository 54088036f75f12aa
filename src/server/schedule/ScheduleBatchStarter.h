// What starts a scheduled batch at its run time: a job of the task scheduler
// that runs pelrun with the batch ID, registered once per batch.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/ScheduleTask.h"
#include "server/schedule/AtScheduler.h"
#include "server/schedule/BatchScheduler.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pellora {

inline constexpr const char* kQueueRunnerProgram = "pelrun";

// "Pellora 2005-03-14 08-30 in /srv/pellora": the one link between a job and
// its batch, naming the installation by its real path (a backslash doubled,
// control characters as \xNN) so that installations on one machine never
// share a job.
std::string BatchJobName(const std::string& batchId, const InstallFolder& home);

// Finds the batch's job by that name, or a job made before names carried the
// installation ("Pellora 2005-03-14 08-30") whose script runs in its folder.
JobKey BatchJobKey(const std::string& batchId, const InstallFolder& home);

// Who starts scheduled batches, by the setting Scheduler of [ADMIN:Pellora].
enum class SchedulerKind {
    At,     // atd runs pelrun (the default)
    Serve,  // the daemon delivers due batches itself; nothing is registered
};

// Raises PelloraError 50406 naming a value that is neither "at" nor "serve".
SchedulerKind ReadSchedulerKind(const InstallFolder& home);

struct StarterOptions {
    std::filesystem::path Program;  // empty: pelrun beside this program, else in the installation folder
    AtPrograms At;
};

// Registers the batch's job with `scheduler` unless it has one. A job that
// cannot be created is removed again and the failure raised as 50406.
BatchStarter ScheduleBatchStarter(std::shared_ptr<BatchScheduler> scheduler, InstallFolder home,
                                  std::filesystem::path program = {});

// Whether a job of the task scheduler will start the batch: nullopt when the
// daemon delivers due batches itself (Scheduler=serve).
std::optional<bool> BatchJobExists(const InstallFolder& home, const std::string& batchId, AtPrograms programs = {});

// The job of a batch's retry: a name of its own ("… retry"), since the job
// that runs the batch may still be running when it asks for one.
std::string RetryJobName(const std::string& batchId, const InstallFolder& home);

// Registers the job of a batch's retry at `runTime` in place of the one it
// had (NoRunTime(): only removes it), unless Scheduler=serve (the daemon runs
// due retries itself).
BatchStarter MakeRetryStarter(InstallFolder home, StarterOptions options = {});

// The starter the settings ask for, read when a batch is started.
BatchStarter MakeBatchStarter(InstallFolder home, StarterOptions options = {});

}  // namespace pellora
