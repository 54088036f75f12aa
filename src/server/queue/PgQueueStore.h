// The queue shared by several hosts through PostgreSQL: a row per batch,
// task and unit, and the requests' message details and files in bytea, since
// one host's Temp is not seen by another. Queueing is one short transaction;
// a delivery claims one task at a time under a lease (FOR UPDATE SKIP
// LOCKED) and marks it in a transaction of its own, so no lock is held while
// mail is sent. A task whose lease ran out (its daemon died) is claimed again.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace pellora {

// What one queued request may carry into the store, details and files
// together, unless QueueStoreMaxBytes says otherwise.
inline constexpr std::uint64_t kDefaultSharedRequestBytes = 64ull << 20;
// How long a claimed task is held before another daemon may take it,
// unless QueueLeaseSeconds says otherwise.
inline constexpr std::chrono::seconds kDefaultQueueLease{120};

struct SharedQueueLimits {
    std::uint64_t MaxRequestBytes = kDefaultSharedRequestBytes;
    std::chrono::seconds Lease = kDefaultQueueLease;
};

class PgQueueStore : public QueueStore {
public:
    // `conninfo`: a postgresql:// address or libpq keywords, without a password.
    PgQueueStore(InstallFolder home, std::string conninfo, SharedQueueLimits limits = {});

    void Enqueue(const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                 const LocalClock& clock) override;
    std::unique_ptr<QueueSession> Open(std::string& step) override;
    std::string Snapshot() override;
    bool KeepsFilesInTemp() const override { return false; }

    // Moves every batch of `file` (Queue.xml, locked meanwhile) with its
    // requests' files into the store in one transaction; the file is left
    // empty only once that committed. Returns the batches moved.
    std::size_t MigrateFrom(FileQueueStore& file);

    const InstallFolder& Home() const { return home_; }
    const std::string& Conninfo() const { return conninfo_; }
    const SharedQueueLimits& Limits() const { return limits_; }

private:
    InstallFolder home_;
    std::string conninfo_;
    SharedQueueLimits limits_;
};

// QueueStoreMaxBytes and QueueLeaseSeconds of [ADMIN:Pellora]; raises 50413
// for a value out of range.
SharedQueueLimits ReadSharedQueueLimits(const InstallFolder& home);

// Raises 50413 for a QueueStore value that libpq cannot read or that holds a
// password (it belongs in a password file).
void CheckQueueStoreAddress(const std::string& conninfo);

}  // namespace pellora
