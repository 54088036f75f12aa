/*
 * Runs one helper program to its end, feeding it input and collecting its output under a single
 * deadline. RunChildProgram makes a socket pair for the input and a pipe for the output, Spawn
 * starts the child on them, and one poll loop serves three events: the child ended, output to
 * read, room to write. Serving them together matters, since a helper blocked on a full output pipe
 * might stop reading its input. ChildGuard owns the process from the spawn on, so a throw in the
 * loop kills and reaps it, while a normal end goes through Reap.
 */
#include "server/schedule/ChildProgram.h"

#include "common/FileDescriptor.h"
#include "server/schedule/BatchScheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora {
namespace {

using Clock = std::chrono::steady_clock;

// The error is a parameter because posix_spawn returns its error number, while the other calls
// here leave theirs in errno.
[[noreturn]] void Fail(const std::string& what, int error) {
    throw SchedulerError(what + ": " + std::strerror(error));
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers refer to the strings in `texts`, which must outlive them unchanged. The closing
// null marks the end, so an empty list gives the child an empty environment, not the server's.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Kills (with its process group) and reaps a child that was not waited for,
// so no failure path leaves a process or a zombie behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // The exit code of a child that has ended; -1 for a signal.
    int Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) Fail("Could not wait for a helper program", errno);
        }
        // Once reaped, the pid may be given to another process; 0 keeps the destructor from
        // signalling it.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseNow(FileDescriptor& fd) {
    if (fd.Valid()) ::close(fd.Release());
}

pid_t Spawn(const ProgramCall& call, int input, int output) {
    SpawnSetup setup;
    // The descriptors are close-on-exec, but the copies made by dup2 are not, so the child keeps
    // just its three standard streams from these pairs.
    posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDERR_FILENO);
    if (!call.WorkingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, call.WorkingFolder.c_str());
    // Its own process group, so a stopped helper's children go with it; the
    // signal handling this server set up is not inherited.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // helper.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::vector<char*> argv = CStrings(call.Arguments);
    std::vector<char*> envp = CStrings(call.Environment);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be a usable path.
    const int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) Fail("Could not start " + call.Arguments.at(0), rc);
    return pid;
}

// Appends what is there to read; false at end of output.
bool ReadSome(int fd, ProgramOutcome& outcome, std::size_t maxBytes) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Nothing to read yet or an interrupted call means try again later; other errors count as the
    // end of the output.
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    // Bytes past the limit are still read but dropped, so the helper does not block on a full
    // pipe. With a limit of 10000 and 8192 held, a read of 4096 keeps 1808 and sets OutputCut.
    const std::size_t room = maxBytes - std::min(maxBytes, outcome.Output.size());
    const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
    outcome.Output.append(buffer, kept);
    if (kept < static_cast<std::size_t>(got)) outcome.OutputCut = true;
    return true;
}

// Whole seconds print as seconds, others as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string WaitText(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

}  // namespace

ProgramOutcome RunChildProgram(const ProgramCall& call, const ProgramLimits& limits) {
    if (call.Arguments.empty()) throw SchedulerError("No helper program was named.");
    // A socket for the input: writing to a helper that stopped reading must
    // fail, not raise SIGPIPE in the server.
    int inputPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0)
        Fail("Could not make a socket pair for a helper program", errno);
    FileDescriptor inputOurs(inputPair[0]), inputTheirs(inputPair[1]);
    int outputPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) Fail("Could not make a pipe for a helper program", errno);
    FileDescriptor outputOurs(outputPipe[0]), outputTheirs(outputPipe[1]);

    const pid_t pid = Spawn(call, inputTheirs.Get(), outputTheirs.Get());
    ChildGuard child(pid);
    // The system call itself: glibc 2.36 declares its wrapper without C linkage.
    FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!ended.Valid()) Fail("Could not watch a helper program", errno);
    // The child has its own copies. While the server held these ends open, the output would never
    // reach its end, and a send to a helper that had gone would not fail.
    CloseNow(inputTheirs);
    CloseNow(outputTheirs);
    SetNonBlocking(inputOurs.Get());
    SetNonBlocking(outputOurs.Get());
    // Closing the socket is how the helper sees the end of its input, so with nothing to send it
    // is closed at once.
    if (call.Input.empty()) CloseNow(inputOurs);

    // The steady clock keeps the limit unaffected by changes to the system time.
    const Clock::time_point deadline = Clock::now() + limits.Wait;
    std::size_t written = 0;
    bool exited = false;
    ProgramOutcome outcome;
    // Until it has ended and its output is read (a child it left behind may
    // hold the output open: the wait bounds that too).
    while (!exited || outputOurs.Valid()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw SchedulerError(call.Arguments[0] + " did not finish within " + WaitText(limits.Wait) +
                                 " and was stopped.");
        // The process descriptor turns readable when the child ends and stays so until it is
        // reaped; asking for no events after that keeps poll from returning at once each time.
        // poll skips negative descriptors.
        pollfd fds[3] = {{ended.Get(), exited ? short{0} : short{POLLIN}, 0},
                         {outputOurs.Get(), POLLIN, 0},
                         {inputOurs.Get(), POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            Fail("Could not wait for a helper program", errno);
        // An interrupted poll leaves the zeroed revents as they were, so such a round does nothing
        // but check the deadline again.
        if (fds[0].revents != 0) exited = true;
        if (fds[1].revents != 0 && !ReadSome(outputOurs.Get(), outcome, limits.MaxOutputBytes))
            CloseNow(outputOurs);
        if (fds[2].revents != 0) {
            const ssize_t sent = ::send(inputOurs.Get(), call.Input.data() + written,
                                        call.Input.size() - written, MSG_NOSIGNAL);
            // A send may take only part of the input; the rest follows from `written` in later
            // rounds. A helper that stops reading early is no failure: the input is closed and its
            // exit code decides.
            if (sent > 0) written += static_cast<std::size_t>(sent);
            if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == call.Input.size())
                CloseNow(inputOurs);
        }
    }
    // The child has ended by now, so this wait does not block.
    outcome.ExitCode = child.Reap();
    return outcome;
}

}  // namespace pellora
