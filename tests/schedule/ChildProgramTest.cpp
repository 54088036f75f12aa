// The helper runner's limits: a helper that does not end is stopped with its
// children, and what it writes is kept only up to the limit.
#include "server/schedule/BatchScheduler.h"
#include "server/schedule/ChildProgram.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>

namespace pellora::test {
namespace {

// Alive and not a zombie waiting for its parent.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return stat >> pidText >> name >> state && state != "Z";
}

bool StopsWithin(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

TEST(ChildProgramTest, HelperThatDoesNotEndIsStoppedWithItsChildren) {
    TempFolder folder;
    const std::string pids = (folder.Path() / "pids").string();
    // Records its own pid and its child's, then waits far longer than allowed.
    const ProgramCall call{{"/bin/sh", "-c", "sleep 600 & echo $$ $! > \"$0\"; wait", pids}, {}, {}, {}};
    try {
        RunChildProgram(call, {std::chrono::milliseconds(300), 1024});
        FAIL() << "the helper was waited for without end";
    } catch (const SchedulerError& e) {
        EXPECT_STREQ(e.what(), "/bin/sh did not finish within 300 ms and was stopped.");
    }
    std::ifstream recorded(pids);
    pid_t shell = 0, sleeper = 0;
    ASSERT_TRUE(recorded >> shell >> sleeper);
    EXPECT_FALSE(Running(shell));
    // The group's SIGKILL was sent before the call returned; the child is
    // given time to be taken down, not to finish its sleep.
    EXPECT_TRUE(StopsWithin(sleeper, std::chrono::seconds(10))) << "pid " << sleeper << " is still running";
}

TEST(ChildProgramTest, OutputIsKeptUpToTheLimitAndTheHelperStillEnds) {
    const ProgramCall call{{"/usr/bin/head", "-c", "100000", "/dev/zero"}, {}, {}, {}};
    const ProgramOutcome outcome = RunChildProgram(call, {std::chrono::milliseconds(30'000), 1000});
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(outcome.Output.size(), 1000u);
    EXPECT_TRUE(outcome.OutputCut);
}

TEST(ChildProgramTest, InputReachesTheHelperAndItsExitCodeComesBack) {
    const ProgramCall call{{"/bin/sh", "-c", "cat; exit 3"}, {}, {}, "one line\n"};
    const ProgramOutcome outcome = RunChildProgram(call, {});
    EXPECT_EQ(outcome.ExitCode, 3);
    EXPECT_EQ(outcome.Output, "one line\n");
}

}  // namespace
}  // namespace pellora::test
