// Child processes of the tests: started from an argument vector with their
// standard streams on /dev/null (CTest waits for a test's output to close, so
// a server must hold nothing of it), waited for, or killed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

// Starts `args` (the program's full path first). `stdoutFd`, when not -1,
// becomes its standard output instead of /dev/null. Throws when it cannot start.
pid_t SpawnQuiet(const std::vector<std::string>& args, int stdoutFd = -1);

// Its exit code once it ends; -1 when it was killed or could not be waited for.
int WaitForExit(pid_t pid);

// Whether it has ended, without waiting.
bool HasEnded(pid_t pid);

// Kills it with SIGKILL and waits for it.
void KillNow(pid_t pid);

}  // namespace pellora::test
