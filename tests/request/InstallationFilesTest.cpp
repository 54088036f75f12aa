// The folders and files the commands make in an installation: their modes
// whatever the umask of whoever runs them, and no file written through a
// link planted in its place.
#include "RequestTestSupport.h"
#include "server/history/RequestHistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The umask of this process (and so of the programs it starts) for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

class InstallationFilesTest : public ::testing::Test {
protected:
    ProgramRun Pellora(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", install.Home().string()});
        return RunPellora(args, fs::current_path(), output);
    }
    ProgramRun Send() {
        return Pellora({"send", "--sql-server", kServer, "--recipients", "to@example.com", "--subject", "Hi"});
    }
    ProgramRun Pelrun() {
        return RunProgramIn({PELRUN_EXECUTABLE, "2999-01-01 08-00"}, fs::current_path(), output,
                            {"PELLORA_HOME=" + install.Home().string()});
    }
    fs::path Logs() const { return install.Home() / "Logs"; }

    RequestInstallation install;
    TempFolder output;
};

TEST_F(InstallationFilesTest, LogsAndTheirFilesArePrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(Logs());
        const Umask scope(mask);
        ASSERT_EQ(Send().ExitCode, 0);
        EXPECT_EQ(ModeOf(Logs()), 0750u);
        EXPECT_EQ(ModeOf(install.Home() / kHistoryFile), 0600u);
        for (const char* companion : {"-wal", "-shm"}) {
            const fs::path file = install.Home() / (std::string(kHistoryFile) + companion);
            if (fs::exists(file)) {
                EXPECT_EQ(ModeOf(file), 0600u) << companion;
            }
        }

        fs::remove_all(Logs());
        EXPECT_EQ(Pelrun().ExitCode, 2);
        EXPECT_EQ(ModeOf(Logs()), 0750u);
        EXPECT_EQ(ModeOf(Logs() / "pelrun.log"), 0600u);
    }
}

// A link in place of a journal or log is refused with a clear error; the
// file it names stays as it was.
TEST_F(InstallationFilesTest, LinksInPlaceOfTheLogsAreRefused) {
    const fs::path victim = install.Scratch().Write("victim.txt", "keep me\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    for (const std::string name : {"history.db", "history.db-wal", "history.db-shm", "history.db-journal"}) {
        SCOPED_TRACE(name);
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        fs::create_symlink(victim, Logs() / name);
        // The request itself still goes out: a journal that cannot be written costs it nothing.
        EXPECT_EQ(Send().ExitCode, 0);
        const ProgramRun history = Pellora({"history"});
        EXPECT_EQ(history.ExitCode, 1);
        EXPECT_NE(history.Err.find((Logs() / name).string() + " is a symbolic link"), std::string::npos)
            << history.Err;
        EXPECT_EQ(ReadFile(victim), "keep me\n");
        EXPECT_EQ(ModeOf(victim), 0604u);
    }

    fs::remove_all(Logs());
    fs::create_directories(Logs());
    fs::create_symlink(victim, Logs() / "pelrun.log");
    const ProgramRun run = Pelrun();
    EXPECT_NE(run.Err.find("pelrun.log is a symbolic link"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadFile(victim), "keep me\n");
    EXPECT_EQ(ModeOf(victim), 0604u);
}

}  // namespace
}  // namespace pellora::test
