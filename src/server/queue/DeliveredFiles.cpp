#include "server/queue/DeliveredFiles.h"

#include "server/queue/QueueDigest.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pellora {
namespace {

struct Removal {
    InstallFolder Home;
    std::vector<std::string> Guids;
    std::vector<std::string> Images;
};

void Remove(Removal& removal) noexcept {
    try {
        RemoveFiles(removal.Home, removal.Guids, std::move(removal.Images));
    } catch (const std::exception&) {
        // What is left is swept when the daemon starts.
    }
}

class Remover {
public:
    Remover() = default;
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;

    // Removes what it was handed, then ends the thread. A child forked
    // without exec has no such thread, and leaves it be.
    void Finish() {
        if (!OwnedHere()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_) worker_->join();
        worker_.reset();
    }

    // False when taking it would hold more than `limit` folders waiting, or
    // in a forked child, whose parent's remover this is.
    bool Take(Removal& removal, std::size_t limit) {
        if (!OwnedHere()) return false;
        const std::lock_guard lock(mutex_);
        if (stopping_ || waitingFolders_ + removal.Guids.size() > limit) return false;
        // A thread the system will not start leaves the removal to its caller.
        if (!worker_) try {
                worker_ = std::make_unique<std::thread>([this] { Run(); });
            } catch (const std::system_error&) {
                return false;
            }
        waitingFolders_ += removal.Guids.size();
        removals_.push_back(std::move(removal));
        wake_.notify_all();
        return true;
    }

    void WaitUntilIdle() {
        if (!OwnedHere()) return;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return removals_.empty() && !busy_; });
    }

private:
    bool OwnedHere() const { return ::getpid() == owner_; }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !removals_.empty(); });
            if (removals_.empty()) return;
            Removal removal = std::move(removals_.front());
            removals_.pop_front();
            busy_ = true;
            lock.unlock();
            Remove(removal);
            lock.lock();
            busy_ = false;
            waitingFolders_ -= removal.Guids.size();
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Removal> removals_;
    std::size_t waitingFolders_ = 0;  // of the removals taken and not done
    bool busy_ = false;
    bool stopping_ = false;
    const pid_t owner_ = ::getpid();
    std::unique_ptr<std::thread> worker_;  // started with the first removal
};

// The process's end waits for what it was handed. The remover itself is
// never destroyed: a forked child's copy of its lock and thread must not be.
struct FinishAtExit {
    Remover& Owned;
    ~FinishAtExit() { Owned.Finish(); }
};

Remover& ProcessRemover() {
    static Remover* const remover = new Remover;
    static const FinishAtExit finish{*remover};
    return *remover;
}

}  // namespace

void RemoveFilesLater(const InstallFolder& home, std::vector<std::string> guids, std::vector<std::string> images,
                      std::size_t waitingLimit) {
    if (guids.empty() && images.empty()) return;
    Removal removal{home, std::move(guids), std::move(images)};
    if (!ProcessRemover().Take(removal, waitingLimit)) Remove(removal);
}

void WaitForFileRemovals() { ProcessRemover().WaitUntilIdle(); }

}  // namespace pellora
