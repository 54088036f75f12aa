// Delivering or dropping a batch of the queue: one digest mail per task
// (QueueDigest), each marked in the file as it goes.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueDigest.h"
#include "server/queue/QueueTimes.h"
#include "server/queue/ScheduleTask.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace pellora {

class Queue {
public:
    // `startRetry` registers what runs the batch again when a failed task's
    // retry time comes (with atd), or, called with NoRunTime(), drops it once
    // no retry waits any more; none: the daemon or run-due finds retries.
    explicit Queue(InstallFolder home, LocalClock clock = LocalNow, BatchStarter startRetry = {});

    // Sends the digest of every task of the batch not sent yet, each marked
    // sent in the file as soon as its server took it, then removes the batch
    // and the units' files: "Queue processed", or a row per failed address
    // and "Queue processed with errors". A task that fails keeps its error:
    // in "continue" mode the others go on and the batch stays with its
    // failed tasks (and, when the failure may pass, a retry time); otherwise
    // the batch is marked with `error` and `errordate` and raises, and the
    // next run resumes at that task.
    std::vector<std::string> ProcessQueue(const std::string& BatchID);

    // Sends the failed tasks of the batch again, now: raises 50412 for a
    // batch without one. Otherwise as ProcessQueue; waiting tasks keep
    // waiting for the batch's run.
    std::vector<std::string> RetryQueue(const std::string& BatchID);

    // Removes task `number` (from 1, in the order queue show lists them)
    // unsent, with the files of its units that no other unit needs, and the
    // batch when it was its last task: "Task dropped".
    std::vector<std::string> DropTask(const std::string& BatchID, std::size_t number);

    // Removes the batch unsent: "Queue Cleared".
    std::vector<std::string> ClearQueue(const std::string& BatchID);

    // The step under way, which every failure's source names.
    const std::string& Step() const { return step_; }

    // Tasks tried again after a failure by the runs of this process.
    static std::uint64_t RetriesByProcess();

private:
    std::vector<std::string> Deliver(const std::string& BatchID, bool failedOnly);

    // Asks for the run of the batch's next retry, if one waits; `hadRetry`:
    // one was planned before this run, so its job goes when none waits now.
    void ScheduleRetry(const pugi::xml_node& batch, const std::string& BatchID, bool hadRetry,
                       std::vector<std::string>& rows) const;

    InstallFolder home_;
    LocalClock clock_;
    BatchStarter startRetry_;
    std::string step_;
};

}  // namespace pellora
