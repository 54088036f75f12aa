// The folders and files the commands make in an installation: their modes
// whatever the umask of whoever runs them, and no file written through a
// link planted in its place.
#include "RequestTestSupport.h"
#include "server/history/RequestHistory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The request folders are the account's own to write, however strict the umask.
TEST_F(InstallationFilesTest, RequestFoldersAreWritableWhateverTheUmask) {
    fs::remove_all(install.Home() / "Temp");
    const Umask scope(0277);
    const ProgramRun run = Pellora({"send", "--sql-server", kServer, "--recipients", "to@example.com", "--query",
                                    "select 1 as one", "--attach-results", "--queue", "Later"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(ModeOf(install.Home() / "Temp"), 0700u);
    for (const auto& entry : fs::directory_iterator(install.Home() / "Temp"))
        if (entry.path().filename().string().starts_with("{")) {
            EXPECT_EQ(ModeOf(entry.path()), 0700u) << entry.path();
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

// Root running a command on an installation of another user's would leave
// files there that the user cannot use: each command that writes refuses,
// names the user to run as, and leaves nothing behind.
TEST_F(InstallationFilesTest, RootIsRefusedAnInstallationOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused, and only root can give a folder away";
    for (const auto& entry : fs::recursive_directory_iterator(install.Home()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(install.Home().c_str(), 65534, 65534), 0);
    const std::string user = ::getpwuid(65534) ? ::getpwuid(65534)->pw_name : "#65534";
    const std::string refusal = "The installation " + install.Home().string() + " belongs to the user " + user +
                                "; run this command as that user (sudo -u " + user + " ...).";

    const std::vector<std::vector<std::string>> commands = {
        {"send", "--sql-server", kServer, "--recipients", "to@example.com", "--queue", "nightly"},
        {"queue", "list"},
        {"queue", "run-due"},
        {"history"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front() + " " + command[1 % command.size()]);
        const ProgramRun run = Pellora(command);
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_NE(run.Err.find(refusal), std::string::npos) << run.Err;
    }
    // A daemon that was not refused would serve on; timeout ends it (124).
    const ProgramRun serve = RunProgramIn(
        {"/usr/bin/timeout", "60", PELLORA_EXECUTABLE, "--home", install.Home().string(), "serve"},
        fs::current_path(), output);
    EXPECT_EQ(serve.ExitCode, 1);
    EXPECT_NE(serve.Err.find(refusal), std::string::npos) << serve.Err;
    const ProgramRun init = RunPellora({"init", install.Home().string()}, fs::current_path(), output);
    EXPECT_NE(init.Err.find(refusal), std::string::npos) << init.Err;
    const ProgramRun pelrun = Pelrun();
    EXPECT_EQ(pelrun.ExitCode, 2);
    EXPECT_NE(pelrun.Err.find(refusal), std::string::npos) << pelrun.Err;

    // Nothing of root's was left in the installation.
    for (const auto& entry : fs::recursive_directory_iterator(install.Home())) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u) << entry.path();
    }
    EXPECT_FALSE(fs::exists(Logs()));
    // Reading a password to scramble writes nothing, and stays allowed.
    EXPECT_EQ(Pellora({"scramble"}).ExitCode, 0);
}

}  // namespace
}  // namespace pellora::test
