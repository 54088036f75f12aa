// Delivering or dropping a batch of the queue: one digest mail per task,
// gathering every unit queued for that recipient, title and sender.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueTimes.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace pellora {

// One task's mail, built from its units' message details.
struct Digest {
    std::string Subject;
    std::string Body;
    bool Html = false;
    std::vector<std::string> Attachments;   // files
    std::vector<std::string> InlineImages;  // files: only this task's units'
    int Importance = 0;                     // the highest of the units'
    std::vector<std::string> Guids;         // the units' requests, in order
};

// The digest of `task`; raises 50704 / 50708 for a unit whose details are
// missing.
Digest BuildDigest(const InstallFolder& home, const pugi::xml_node& task);

class Queue {
public:
    explicit Queue(InstallFolder home, LocalClock clock = LocalNow);

    // Sends the digest of every task of the batch, removes the units' files
    // and the batch: "Queue processed", or a row per failed address and
    // "Queue processed with errors". A failure marks the batch with `error`
    // and `errordate` and leaves it (and the files) for another run.
    std::vector<std::string> ProcessQueue(const std::string& BatchID);

    // Removes the batch unsent: "Queue Cleared".
    std::vector<std::string> ClearQueue(const std::string& BatchID);

    // The step under way, which every failure's source names.
    const std::string& Step() const { return step_; }

private:
    std::vector<std::string> DeliverBatch(pugi::xml_node batch);

    InstallFolder home_;
    LocalClock clock_;
    std::string step_;
};

}  // namespace pellora
