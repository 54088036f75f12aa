#include "server/queue/QueueStore.h"

#include "common/Error.h"
#include "common/FileDescriptor.h"
#include "server/format/NewFile.h"
#include "server/queue/QueueErrors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace pellora {
namespace fs = std::filesystem;
namespace {

// How often a waiting opener tries the lock again: first after a
// millisecond, most locks being short, then twice as long each time up to
// the longest, which is short next to the wait and long enough not to busy
// the processor.
constexpr std::chrono::milliseconds kLockRetryFirst{1};
constexpr std::chrono::milliseconds kLockRetryLongest{20};

std::string LockSource() { return ServerSource("Utilities", "GetQueueHandle"); }

[[noreturn]] void RaiseFileError(int error, const fs::path& path) {
    throw PelloraError(error, LockSource(), std::generic_category().message(error) + "\r\nPath: " + path.string());
}

// False while another opener holds the lock.
bool TryLock(int fd, const fs::path& lockFile) {
    // Asks without blocking, so that the caller can keep its deadline; a call broken off by a
    // signal is simply repeated.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        RaiseFileError(errno, lockFile);
    }
    return true;
}

std::string ReadWholeFile(const fs::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // A queue file that does not exist yet reads as empty.
        if (errno == ENOENT) return {};
        throw LastSystemError();
    }
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(file.Get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw LastSystemError();
        }
        if (got == 0) return text;
        text.append(block, static_cast<std::size_t>(got));
    }
}

// The rename is an entry in the folder, and only syncing the folder makes it last through a power
// failure.
void SyncFolder(const fs::path& folder) {
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) throw LastSystemError();
}

class FileQueueHandle : public QueueHandle {
public:
    FileQueueHandle(int lockFd, fs::path queueFile) : lock_(lockFd), queueFile_(std::move(queueFile)) {}
    std::string Read() override { return ReadWholeFile(queueFile_); }
    void Replace(std::string_view text) override { ReplaceFileAtomically(queueFile_, text); }

private:
    FileDescriptor lock_;  // closing it releases the flock
    fs::path queueFile_;
};

}  // namespace

void ReplaceFileAtomically(const fs::path& target, std::string_view bytes) {
    fs::path temporary = target;
    // In the same folder as the target, because rename cannot cross file systems.
    temporary += ".new";
    // What a writer killed before its rename left behind.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw LastSystemError();
    {
        NewFile file(temporary);
        file.Write(bytes);
        // The content must reach the disk before the rename, or a crash could leave the final name
        // on an incomplete file.
        if (::fsync(file.Descriptor()) != 0) throw LastSystemError();
        file.Commit();
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Captured first, since unlink may overwrite errno.
        const std::system_error failure = LastSystemError();
        ::unlink(temporary.c_str());
        throw failure;
    }
    SyncFolder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

FileQueueStore::FileQueueStore(fs::path queueFile, std::chrono::milliseconds lockWait)
    : queueFile_(std::move(queueFile)), lockWait_(lockWait) {}

// A rename replaces Queue.xml whole, so an open file is one version or the other.
std::string FileQueueStore::Snapshot() { return ReadWholeFile(queueFile_); }

std::unique_ptr<QueueHandle> FileQueueStore::Lock() {
    fs::path lockFile = queueFile_;
    lockFile += ".lock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) RaiseFileError(errno, lockFile);
    auto handle = std::make_unique<FileQueueHandle>(fd, queueFile_);
    const auto deadline = std::chrono::steady_clock::now() + lockWait_;
    for (std::chrono::milliseconds retry = kLockRetryFirst; !TryLock(fd, lockFile);
         retry = std::min(2 * retry, kLockRetryLongest)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw PelloraError(kErrorQueueLocked, LockSource(), kQueueLockedText);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(retry, deadline - now));
    }
    return handle;
}

}  // namespace pellora
