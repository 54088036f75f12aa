#include "server/queue/DeliveredFiles.h"

#include "server/queue/QueueDigest.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

    // The process ends only once what it was handed is gone.
    ~Remover() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // False when taking it would hold more than `limit` folders waiting.
    bool Take(Removal& removal, std::size_t limit) {
        const std::lock_guard lock(mutex_);
        if (waitingFolders_ + removal.Guids.size() > limit) return false;
        waitingFolders_ += removal.Guids.size();
        removals_.push_back(std::move(removal));
        if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
        wake_.notify_all();
        return true;
    }

    void WaitUntilIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return removals_.empty() && !busy_; });
    }

private:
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
    std::thread worker_;  // started with the first removal
};

Remover& ProcessRemover() {
    static Remover remover;
    return remover;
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
