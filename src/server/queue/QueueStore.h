// Where queued units live. Every writer holds the store's lock for its whole
// read-modify-write; a reader that only looks takes the text as last written,
// without waiting for a delivery under way. The file store below is today's
// only kind; a store shared through a database can take its place.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pellora {

// Exclusive access to the queue text; released when destroyed.
class QueueHandle {
public:
    virtual ~QueueHandle() = default;
    // The whole queue text; empty when there is none yet.
    virtual std::string Read() = 0;
    // Replaces the whole text at once: a reader sees the old text or the new.
    virtual void Replace(std::string_view text) = 0;
};

class QueueStore {
public:
    virtual ~QueueStore() = default;
    // Waits for the lock; raises kErrorQueueLocked when the wait runs out.
    virtual std::unique_ptr<QueueHandle> Lock() = 0;
    // The whole text as last written, at once: every write replaces it whole.
    virtual std::string Snapshot() = 0;
};

// How long an opener waits for another to release the queue file.
inline constexpr std::chrono::seconds kQueueLockWait{10};

// Queue.xml guarded by an exclusive flock on Queue.xml.lock beside it (the
// lock file outlives every rename of Queue.xml). A new text is written to a
// temporary file in the same folder, synced and renamed over Queue.xml.
class FileQueueStore : public QueueStore {
public:
    explicit FileQueueStore(std::filesystem::path queueFile,
                            std::chrono::milliseconds lockWait = kQueueLockWait);
    std::unique_ptr<QueueHandle> Lock() override;
    std::string Snapshot() override;

    const std::filesystem::path& QueueFile() const { return queueFile_; }

private:
    std::filesystem::path queueFile_;
    std::chrono::milliseconds lockWait_;
};

// Writes `bytes` to `target` through a synced temporary file renamed over it,
// then syncs the folder: after a crash the target holds the old or new bytes.
void ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace pellora
