// The queue file's lock against other processes, and writers killed in the
// middle of a write.
#include "common/Error.h"
#include "common/InstallFolder.h"
#include "queue/QueueTestSupport.h"
#include "server/queue/QueueErrors.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

// Runs real child processes against Queue.xml to check that a writer waits for the lock, gives up
// after a limit, and keeps the units it has reported even when killed. Pipes link parent and
// child: a byte or number reports progress, and end of file serves as a signal, which arrives only
// once every copy of the write end is closed. LockHolder takes the lock in a child for the first
// two tests. The last test forks writers that run QueueUntilKilled and compares their reports with
// what QueuedSubjects finds in the file.
class Pipe {
public:
    Pipe() {
        // The flag closes the ends on exec only. A forked child still inherits both, which is why
        // parent and child close ends by hand.
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int Read() const { return fds_[0]; }
    int Write() const { return fds_[1]; }
    void CloseRead() { Close(fds_[0]); }
    void CloseWrite() { Close(fds_[1]); }

private:
    // Setting the descriptor to -1 makes a second close do nothing. Otherwise the destructor could
    // close a number that has since been given to another file.
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2];
};

// A child process that holds the queue's lock until told to let go.
class LockHolder {
public:
    // The child never comes back from HoldLock. The parent waits for its byte, so the lock is
    // already held when the constructor returns.
    explicit LockHolder(const fs::path& queueFile) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) HoldLock(queueFile);
        char held = 0;
        if (::read(ready_.Read(), &held, 1) != 1) throw std::runtime_error("the lock holder died");
    }
    ~LockHolder() { Release(); }

    // Closing the write end wakes the child, and waiting for its exit ensures the kernel has
    // dropped the lock before this returns. A second call, such as the destructor's, finds pid_ at
    // -1 and does nothing.
    void Release() {
        if (pid_ <= 0) return;
        release_.CloseWrite();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] void HoldLock(const fs::path& queueFile) {
        const std::string lockFile = queueFile.string() + ".lock";
        // The lock is taken on a separate ".lock" file beside the queue, created if absent, and
        // lasts as long as this descriptor stays open.
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        // The child's own copy of the write end must go, or its read below would never see end of
        // file and the parent would wait forever in Release.
        release_.CloseWrite();
        (void)!::write(ready_.Write(), "h", 1);
        char ignored = 0;
        (void)!::read(release_.Read(), &ignored, 1);  // returns when the parent closes its end
        ::_exit(0);
    }

    Pipe ready_;
    Pipe release_;
    pid_t pid_ = -1;
};

// Holds no store: each test opens its own, and the killed writers open theirs in the child
// process.
class QueueLockTest : public ::testing::Test {
protected:
    QueueLockTest() : home_(folder_.Path()), queueFile_(folder_.Write("Queue.xml", kEmptyQueue)) {}

    TempFolder folder_;
    InstallFolder home_;
    fs::path queueFile_;
};

TEST_F(QueueLockTest, AWriterWaitsForAnotherProcessToRelease) {
    LockHolder holder(queueFile_);
    FileQueueStore store = InstallationQueue(home_);
    // launch::async forces a thread of its own. A deferred call would not run until get(), and
    // wait_for would report deferred, not timeout.
    auto queued = std::async(std::launch::async, [&] { ScheduleTask(store, Unit("ann@example.com"), {}); });
    // It cannot finish while the other process holds the lock.
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    holder.Release();
    // Rethrows whatever ScheduleTask threw in the thread, so a failed write fails the test.
    queued.get();
    EXPECT_EQ(QueuedRequestGuids(store).size(), 1u);
}

TEST_F(QueueLockTest, AWriterGivesUpAfterTenSeconds) {
    LockHolder holder(queueFile_);
    FileQueueStore store = InstallationQueue(home_);
    // Read after the holder has the lock, and from a steady clock, so changes to the system time
    // cannot distort the wait.
    const auto started = std::chrono::steady_clock::now();
    try {
        ScheduleTask(store, Unit("ann@example.com"), {});
        ADD_FAILURE() << "queued while locked";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorQueueLocked);
        EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, GetQueueHandle");
        EXPECT_EQ(e.Description(), "Unable to open Queue.xml");
    }
    // Only a lower bound, since a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kQueueLockWait);
    EXPECT_EQ(ReadFile(queueFile_), kEmptyQueue);
}

// Queues units numbered from `first` on, writing each number to `acks` once
// its unit is in Queue.xml, until killed.
[[noreturn]] void QueueUntilKilled(const fs::path& queueFile, int first, int acks) {
    FileQueueStore store(queueFile);
    for (int number = first;; ++number) {
        QueuedUnit unit = Unit("ann@example.com");
        // The subject carries the number, which is how the parent finds the unit again in the
        // file.
        unit.Subject = std::to_string(number);
        // Different tasks and batches too, so the text changes shape as it grows.
        unit.Recipient = "r" + std::to_string(number % 5) + "@example.com";
        // With the recipient above this gives fifteen pairs; number 7, for example, goes to r2 in
        // "batch 1".
        unit.Run = BatchRun::Named("batch " + std::to_string(number % 3));
        try {
            ScheduleTask(store, unit, {});
        } catch (...) {
            ::_exit(2);
        }
        // Sent only after ScheduleTask has returned, so a number in the pipe stands for a unit
        // that must be in the file. A write this small to a pipe is never split.
        if (::write(acks, &number, sizeof number) != sizeof number) ::_exit(3);
    }
}

// Throws if the file does not parse, so a half-written Queue.xml also fails the test.
std::set<std::string> QueuedSubjects(const fs::path& queueFile) {
    pugi::xml_document queue;
    LoadQueue(queueFile, queue);
    std::set<std::string> subjects;
    for (const pugi::xml_node batch : queue.document_element().children("batch"))
        for (const pugi::xml_node task : batch.children("task"))
            for (const pugi::xml_node unit : task.children("unit")) subjects.insert(unit.attribute("subject").value());
    return subjects;
}

TEST_F(QueueLockTest, AWriterKilledMidWriteLosesNoCommittedUnit) {
    constexpr int kKills = 100;
    std::set<std::string> committed;
    int next = 0;
    for (int round = 0; round < kKills; ++round) {
        // A fresh pipe for each round keeps the numbers of one writer apart from the next.
        Pipe acks;
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            acks.CloseRead();
            QueueUntilKilled(queueFile_, next, acks.Write());
        }
        // Without this the parent would hold a write end itself, and the draining loop below would
        // never reach end of file.
        acks.CloseWrite();
        // Kill it after a varying number of commits: it is then inside the next write.
        for (int wanted = 1 + round % 4; wanted > 0; --wanted) {
            int number = 0;
            ASSERT_EQ(::read(acks.Read(), &number, sizeof number), static_cast<ssize_t>(sizeof number));
            committed.insert(std::to_string(number));
        }
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        // An exit with code 2 or 3 means that queueing or reporting failed before the kill
        // arrived.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        int number = 0;
        // Numbers written before the kill stay in the pipe after the writer is gone. Left unread,
        // they would make the file seem to hold more units than the limit below allows.
        while (::read(acks.Read(), &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
            committed.insert(std::to_string(number));
        }
        SCOPED_TRACE("after kill " + std::to_string(round));
        const std::set<std::string> queued = QueuedSubjects(queueFile_);
        for (const std::string& subject : committed) ASSERT_TRUE(queued.count(subject)) << "lost unit " << subject;
        // A unit may be in without its ack, never more than the one being written.
        ASSERT_LE(queued.size(), committed.size() + 1);
        // Takes in a unit that was written but never reported, so the next round again allows for
        // just one extra.
        committed = queued;
        // Continues above the highest number in the file. The set is sorted as text, with "10"
        // before "9", so its last element would not do.
        for (const std::string& subject : queued) next = std::max(next, std::stoi(subject) + 1);
    }
}

}  // namespace
}  // namespace pellora::test
