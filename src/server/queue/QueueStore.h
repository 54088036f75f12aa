// Where queued units live, behind operations rather than text, so that the
// file (one host, one lock) and a shared database (a row per task, claims
// under a lease) serve the same queue logic. Readers take the whole queue in
// the queue file's own form as last written, without waiting for a delivery.
#pragma once

#include "server/queue/QueueTimes.h"

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class InstallFolder;
struct QueuedUnit;

// Registers what starts a scheduled batch at its run time; called with the
// batch ID and run time before the queue is written, and a failure leaves
// the queue as it was.
using BatchStarter = std::function<void(const std::string& batchId, LocalTime runTime)>;

// A unit's message details for its digest: the details element, loaded into
// `document`; raises 50704 / 50708 when they are missing.
using DetailsLoader = std::function<pugi::xml_node(const std::string& guid, pugi::xml_document& document)>;

// One delivery, retry, drop or clear of one batch. Tasks and the batch are
// queue-file elements (batch > task > unit, with the same attributes), so
// the digest and the task states read them as they read the file.
class QueueSession {
public:
    virtual ~QueueSession() = default;
    // The batch as stored; raises 50002 when there is none.
    virtual pugi::xml_node FindBatch(const std::string& id) = 0;
    // The found batch as stored now, with what other deliveries did meanwhile.
    virtual pugi::xml_node Refresh() = 0;
    // The next task after the ones this session took, in queue order, that
    // is not sent (and, when `failedOnly`, has failed), held for this session
    // until SaveTask; empty when none is left.
    virtual pugi::xml_node ClaimNext(bool failedOnly) = 0;
    // Stores the state the task's attributes now hold and lets it go.
    virtual void SaveTask(const pugi::xml_node& task) = 0;
    // Stores the batch's error and errordate as the attributes of `batch`
    // (this session's element of it) now hold them.
    virtual void SaveBatch(const pugi::xml_node& batch) = 0;
    // Removes the task unsent, with the files of its units no other unit
    // needs, and the batch with every file it kept when no task waits any more.
    virtual void RemoveTask(const pugi::xml_node& task) = 0;
    // Removes the batch (only when none of its tasks waits, unless `unsent`),
    // then the files of its units; false when it stays.
    virtual bool RemoveBatch(bool unsent, bool removeFiles) = 0;
    // Where the digest finds a unit's message details.
    virtual DetailsLoader Details() = 0;
    // After a failure: keeps what the session changed, the batch's error as
    // `batch` holds it (when found), as far as it can, and lets go of its tasks.
    virtual void SaveOnFailure(const pugi::xml_node& batch) noexcept = 0;
};

class QueueStore {
public:
    virtual ~QueueStore() = default;
    // Adds the units (with their requests' details and files) in one write:
    // all or none. Raises kErrorQueueLocked, or what the write raised.
    virtual void Enqueue(const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                         const LocalClock& clock) = 0;
    // Starts one operation on a batch; `step` names what it is doing
    // ("GetHandle", "LoadXML").
    virtual std::unique_ptr<QueueSession> Open(std::string& step) = 0;
    // The whole queue as queue-file text, as last written, at once.
    virtual std::string Snapshot() = 0;
    // True when the units' files stay in the installation's Temp until
    // their batch is delivered; false when the store keeps them itself.
    virtual bool KeepsFilesInTemp() const = 0;
};

// How long an opener waits for another to release the queue file.
inline constexpr std::chrono::seconds kQueueLockWait{10};

// Exclusive access to the queue text; released when destroyed.
class QueueHandle {
public:
    virtual ~QueueHandle() = default;
    // The whole queue text; empty when there is none yet.
    virtual std::string Read() = 0;
    // Replaces the whole text at once: a reader sees the old text or the new.
    virtual void Replace(std::string_view text) = 0;
};

// Queue.xml guarded by an exclusive flock on Queue.xml.lock beside it (the
// lock file outlives every rename of Queue.xml). A new text is written to a
// temporary file in the same folder, synced and renamed over Queue.xml. A
// delivery holds the lock from start to end, mail sending included.
class FileQueueStore : public QueueStore {
public:
    explicit FileQueueStore(std::filesystem::path queueFile,
                            std::chrono::milliseconds lockWait = kQueueLockWait);
    void Enqueue(const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                 const LocalClock& clock) override;
    std::unique_ptr<QueueSession> Open(std::string& step) override;
    std::string Snapshot() override;
    bool KeepsFilesInTemp() const override { return true; }

    // Waits for the lock; raises kErrorQueueLocked when the wait runs out.
    std::unique_ptr<QueueHandle> Lock();

    const std::filesystem::path& QueueFile() const { return queueFile_; }

private:
    std::filesystem::path queueFile_;
    std::chrono::milliseconds lockWait_;
};

// Writes `bytes` to `target` through a synced temporary file renamed over it,
// then syncs the folder: after a crash the target holds the old or new bytes.
void ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace pellora
