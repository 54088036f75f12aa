// What a test checks of files that have no name: those the process holds
// open below a folder, and a limit on the size a file may grow to, which makes
// a real write fail as a full disk would.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace pellora::test {

// The targets of the process's open descriptors that lie below `folder`
// (an unnamed file shows as "<folder>/#<inode> (deleted)").
inline std::vector<std::string> OpenFilesBelow(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::string prefix = std::filesystem::weakly_canonical(folder, ec).string() + "/";
    std::vector<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.starts_with(prefix)) open.push_back(target);
    }
    return open;
}

// While it lives, no file of the process grows past `bytes`: a write beyond
// fails with EFBIG (SIGXFSZ, which would end the process, is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    sighandler_t previous_ = SIG_DFL;
};

}  // namespace pellora::test
