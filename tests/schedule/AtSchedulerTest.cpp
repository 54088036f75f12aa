// Scheduled batches registered with the real atd: one job per batch, named
// and found again, removed when creating fails, and scripts that survive any
// folder name. No job is left to fire: each test removes what it made, and
// the run times lie decades ahead at random minutes, so parallel runs of these
// tests do not meet.
#include "common/Error.h"
#include "queue/QueueTestSupport.h"
#include "server/queue/QueueErrors.h"
#include "server/schedule/ScheduleBatchStarter.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <fstream>
#include <random>
#include <set>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

bool AtdUsable() {
    std::ifstream pidFile("/run/atd.pid");
    long pid = 0;
    if (!(pidFile >> pid)) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "atd" && fs::exists("/usr/bin/at");
}

// at.allow and at.deny may refuse the account the tests run as.
bool AtAllowed() { return RunChildProgram({{"/usr/bin/atq"}, {}, {}, {}}, {}).Succeeded(); }

// A minute decades ahead, with seconds, that no other run picks.
LocalTime FarRunTime() {
    std::random_device seed;
    std::mt19937 pick(seed());
    const local_days day = local_days{year{2080} / January / 1} + days{std::uniform_int_distribution(0, 7000)(pick)};
    return day + minutes{std::uniform_int_distribution(0, 1439)(pick)} + seconds{15};
}

// strftime of a local time, in the C locale as atq writes it.
std::string Formatted(const char* format, LocalTime time) {
    const local_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &fields));
}

// The time `local` of the process's zone shows, as the UTC clock shows it.
LocalTime InUtc(LocalTime local) {
    const local_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss clock{local - day};
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_isdst = -1;
    const std::time_t instant = std::mktime(&fields);
    return LocalTime{seconds{instant}};
}

// The process's zone for a part of a test, put back afterwards.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneForTest() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ZoneForTest(const ZoneForTest&) = delete;
    ZoneForTest& operator=(const ZoneForTest&) = delete;

private:
    std::optional<std::string> old_;
};

// atq's line of the job, its times in the zone the environment gives.
std::string AtqLine(const std::string& number, const std::vector<std::string>& environment = {}) {
    // Another test's job may vanish while atq lists it, as the scheduler knows.
    ProgramOutcome listed;
    for (int attempt = 0; attempt < kAtqAttempts; ++attempt) {
        listed = RunChildProgram({{"/usr/bin/atq"}, environment, {}, {}}, {});
        if (listed.Output.find("Cannot stat") == std::string::npos) break;
    }
    const std::size_t start = listed.Output.find(number + "\t");
    if (start == std::string::npos) return {};
    return listed.Output.substr(start, listed.Output.find('\n', start) - start);
}

constexpr const char* kRecordingProgram = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$(pwd)\" > argv.txt\n";

class AtSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!AtdUsable())
            GTEST_SKIP() << "atd is not running (or at is not installed): scripts/start-atd starts it as root.";
        if (!AtAllowed()) GTEST_SKIP() << "at.allow or at.deny refuses this account the use of at.";
        UseHome(folder_.Path() / "home");
    }

    void TearDown() override {
        for (const fs::path& home : homes_)
            for (const std::string& batch : batches_) {
                const JobKey key = BatchJobKey(batch, InstallFolder(home));
                scheduler_.Remove(key);
                EXPECT_FALSE(scheduler_.Exists(key)) << batch;
            }
    }

    void UseHome(const fs::path& home, const std::string& admin = "") {
        home_ = home;
        homes_.insert(home);
        fs::create_directories(home_);
        std::ofstream(home_ / "Pellora.ini") << "[ADMIN:Pellora]\r\n" << admin << "\r\n";
        std::ofstream(home_ / "Queue.xml") << kEmptyQueue;
        std::ofstream(home_ / "pelrun") << kRecordingProgram;
        fs::permissions(home_ / "pelrun", fs::perms::owner_all);
    }

    // A batch this test owns: its job is removed at the end.
    LocalTime NewRunTime() {
        const LocalTime runTime = FarRunTime();
        batches_.insert(BatchId(runTime));
        return runTime;
    }

    BatchStarter Starter(StarterOptions options = {}) { return MakeBatchStarter(InstallFolder(home_), options); }

    JobKey Key(const std::string& batch) const { return BatchJobKey(batch, InstallFolder(home_)); }

    std::string OnlyJobText(const std::string& batch) {
        const auto jobs = scheduler_.JobsNamed(Key(batch));
        EXPECT_EQ(jobs.size(), 1u);
        return jobs.empty() ? std::string() : jobs.front().second;
    }

    TempFolder folder_;
    fs::path home_;
    std::set<fs::path> homes_;
    AtScheduler scheduler_;
    std::set<std::string> batches_;
};

TEST_F(AtSchedulerTest, OneJobPerBatchRunsPelrunWithTheBatchIdAtTheMinute) {
    const LocalTime runTime = NewRunTime();
    const std::string batch = BatchId(runTime);
    // What the server's environment holds must not be copied into the job.
    ::setenv("PELLORA_PROBE", "server-only", 1);
    const BatchStarter start = Starter();
    for (int request = 0; request < 3; ++request) start(batch, runTime);

    const auto jobs = scheduler_.JobsNamed(Key(batch));
    ASSERT_EQ(jobs.size(), 1u);
    const std::string& text = jobs.front().second;
    EXPECT_NE(text.find("\n# Pellora job: Pellora " + batch + " in " + fs::canonical(home_).string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("exec " + ShellQuoted((home_ / "pelrun").string()) + " '" + batch + "'\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("PELLORA_PROBE"), std::string::npos) << "the server's environment reached the job:\n" << text;

    // atq shows when it runs: the run time's minute, its seconds dropped.
    const std::string when = Formatted("%b %e %H:%M:00 %Y", runTime);
    EXPECT_NE(AtqLine(jobs.front().first).find(when), std::string::npos) << "wanted " << when;
    EXPECT_EQ(batch.substr(batch.size() - 5), Formatted("%H-%M", runTime));

    scheduler_.Remove(Key(batch));
    EXPECT_FALSE(scheduler_.Exists(Key(batch)));
}

// As root the job is queued by the account itself, so it runs as that account.
TEST_F(AtSchedulerTest, JobBelongsToTheSchedulerAccount) {
    if (::geteuid() != 0 || ::getpwnam("postgres") == nullptr)
        GTEST_SKIP() << "needs root and the account postgres (scripts/setup installs PostgreSQL).";
    UseHome(home_, "SchedulerUsername=postgres");
    const LocalTime runTime = NewRunTime();
    Starter()(BatchId(runTime), runTime);

    const auto jobs = scheduler_.JobsNamed(Key(BatchId(runTime)));
    ASSERT_EQ(jobs.size(), 1u);
    const std::string line = AtqLine(jobs.front().first);
    EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), "postgres") << line;
}

// The job's whole script, as atd would hand it to sh, run now.
TEST_F(AtSchedulerTest, ScriptKeepsFolderAndBatchIdWholeWhateverTheyHold) {
    UseHome(folder_.Path() / "it's $(touch pwned) `touch pwned` \"q\" ; & | \\ * ~ $HOME\nline two");
    const LocalTime runTime = NewRunTime();
    const std::string batch = BatchId(runTime);
    Starter()(batch, runTime);

    const ProgramOutcome ran = RunChildProgram({{"/bin/sh"}, {"PATH=/usr/bin:/bin"}, "/", OnlyJobText(batch)}, {});
    EXPECT_TRUE(ran.Succeeded()) << ran.Output;
    EXPECT_EQ(ReadFile(home_ / "argv.txt"), "1\n" + batch + "\n" + home_.string() + "\n");
    EXPECT_FALSE(fs::exists(home_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::path("/") / "pwned"));
}

// Installations on one machine: a job each for the same minute, each found
// and removed for its own installation only (a link to one is that one).
TEST_F(AtSchedulerTest, InstallationsOnOneMachineHaveAJobEachForOneMinute) {
    const fs::path first = home_, second = folder_.Path() / "second", link = folder_.Path() / "link";
    fs::create_directory_symlink(first, link);
    const LocalTime runTime = NewRunTime();
    const std::string batch = BatchId(runTime);
    Starter()(batch, runTime);
    UseHome(second);
    Starter()(batch, runTime);

    const auto firstJobs = scheduler_.JobsNamed(BatchJobKey(batch, InstallFolder(first)));
    const auto secondJobs = scheduler_.JobsNamed(BatchJobKey(batch, InstallFolder(second)));
    ASSERT_EQ(firstJobs.size(), 1u);
    ASSERT_EQ(secondJobs.size(), 1u);
    EXPECT_NE(firstJobs[0].first, secondJobs[0].first);
    EXPECT_NE(secondJobs[0].second.find("\ncd " + ShellQuoted(second.string()) + " || exit 1\n"), std::string::npos)
        << secondJobs[0].second;
    EXPECT_EQ(scheduler_.JobsNamed(BatchJobKey(batch, InstallFolder(link))), firstJobs);

    scheduler_.Remove(BatchJobKey(batch, InstallFolder(first)));
    EXPECT_FALSE(scheduler_.Exists(BatchJobKey(batch, InstallFolder(first))));
    EXPECT_TRUE(scheduler_.Exists(BatchJobKey(batch, InstallFolder(second))));
}

// A job queued before job names carried the installation counts for the
// installation its script changes to, and for no other.
TEST_F(AtSchedulerTest, AJobOfTheFormerNameCountsOnlyForItsOwnFolder) {
    const LocalTime runTime = NewRunTime();
    const std::string batch = BatchId(runTime);
    const std::string formerMarker = "# Pellora job: Pellora " + batch + "\n";
    const std::string former = formerMarker + "cd " + ShellQuoted(home_.string()) + " || exit 1\nexec " +
                               ShellQuoted((home_ / "pelrun").string()) + " " + ShellQuoted(batch) + "\n";
    const ProgramOutcome queued = RunChildProgram(
        {{"/usr/bin/at", "-t", Formatted("%Y%m%d%H%M", runTime)}, {"PATH=/usr/bin:/bin"}, "/", former}, {});
    ASSERT_TRUE(queued.Succeeded()) << queued.Output;

    Starter()(batch, runTime);
    EXPECT_NE(OnlyJobText(batch).find("\n" + formerMarker), std::string::npos) << "a second job was queued";
    UseHome(folder_.Path() / "second");
    Starter()(batch, runTime);
    EXPECT_EQ(OnlyJobText(batch).find("\n" + formerMarker), std::string::npos) << "another installation's job counted";
}

// at reads the run time in the zone it was computed in, the server's, and
// the job runs in that zone: atq in UTC shows the instant either zone meant.
TEST_F(AtSchedulerTest, TheRunTimeIsReadInTheZoneOfTheServer) {
    for (const char* zone : {"America/New_York", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        const ZoneForTest inZone(zone);
        const LocalTime runTime = NewRunTime();
        Starter()(BatchId(runTime), runTime);

        const auto jobs = scheduler_.JobsNamed(Key(BatchId(runTime)));
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_NE(jobs[0].second.find("\nTZ=" + std::string(zone) + "; export TZ\n"), std::string::npos)
            << jobs[0].second;
        const std::string when = Formatted("%b %e %H:%M:00 %Y", InUtc(FirstExistingMinute(runTime)));
        EXPECT_NE(AtqLine(jobs[0].first, {"TZ=UTC"}).find(when), std::string::npos) << "wanted " << when;
    }
}

TEST_F(AtSchedulerTest, SchedulerSettingServeRegistersNothing) {
    UseHome(home_, "Scheduler=serve");
    const LocalTime runTime = NewRunTime();
    Starter()(BatchId(runTime), runTime);
    EXPECT_FALSE(scheduler_.Exists(Key(BatchId(runTime))));
}

struct FailedStart {
    const char* Case;
    std::string Admin;        // lines of [ADMIN:Pellora]
    std::string AtProgram;    // empty: the real at
    std::string PidFile;      // empty: the real one
    std::string Description;  // how the 50406 description begins
};

void PrintTo(const FailedStart& failure, std::ostream* out) { *out << failure.Case; }

class AtSchedulerFailureTest : public AtSchedulerTest, public ::testing::WithParamInterface<FailedStart> {};

// Each failure fails the request with 50406, leaves Queue.xml as it was, and
// leaves no job, even one that at had queued before it failed.
TEST_P(AtSchedulerFailureTest, FailsWith50406AndLeavesNoJobNorBatch) {
    const FailedStart& failure = GetParam();
    UseHome(home_, failure.Admin);
    StarterOptions options;
    if (failure.AtProgram == "queues-then-refuses") {
        // at that queues the job and then reports a refused account.
        std::ofstream(home_ / "fake-at") << "#!/bin/sh\n/usr/bin/at \"$@\" || exit\n"
                                            "[ \"$1\" = -t ] || exit 0\necho 'account refused' >&2\nexit 1\n";
        fs::permissions(home_ / "fake-at", fs::perms::owner_all);
        options.At.At = (home_ / "fake-at").string();
    } else if (!failure.AtProgram.empty()) {
        options.At.At = failure.AtProgram;
    }
    if (!failure.PidFile.empty()) options.At.AtdPidFile = home_ / failure.PidFile;
    const LocalTime runTime = NewRunTime();
    QueuedUnit unit = Unit("someone@example.com");
    unit.Run = BatchRun::At(runTime);
    FileQueueStore store = InstallationQueue(InstallFolder(home_));

    try {
        ScheduleTask(store, unit, Starter(options), [runTime] { return runTime - hours{1}; });
        ADD_FAILURE() << "the batch was queued";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorScheduleTask);
        EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, ScheduleTask");
        EXPECT_EQ(e.Description().rfind(failure.Description, 0), 0u) << e.Description();
    }
    EXPECT_FALSE(scheduler_.Exists(Key(BatchId(runTime))));
    EXPECT_EQ(ReadFile(home_ / "Queue.xml"), kEmptyQueue);
}

// A refused account leaves nothing behind, so the next request for the same
// run time registers the job afresh.
TEST_F(AtSchedulerTest, ARequestAfterARefusedAccountTriesAgain) {
    const LocalTime runTime = NewRunTime();
    QueuedUnit unit = Unit("someone@example.com");
    unit.Run = BatchRun::At(runTime);
    const auto schedule = [&] {
        FileQueueStore store = InstallationQueue(InstallFolder(home_));
        ScheduleTask(store, unit, Starter({}), [runTime] { return runTime - hours{1}; });
    };
    UseHome(home_, "SchedulerUsername=pellora-no-such-user");
    EXPECT_THROW(schedule(), PelloraError);
    EXPECT_FALSE(scheduler_.Exists(Key(BatchId(runTime))));
    UseHome(home_, "");
    schedule();
    EXPECT_TRUE(scheduler_.Exists(Key(BatchId(runTime))));
    EXPECT_NE(ReadFile(home_ / "Queue.xml").find(BatchId(runTime)), std::string::npos);
}

// atq fails with "Cannot stat" when a job file vanishes while it lists them
// (atd ran it, or another process removed it); no test can time that race,
// so an atq that fails so a given number of times before it lists stands in.
TEST_F(AtSchedulerTest, AJobVanishingWhileAtqListsIsListedAgain) {
    const LocalTime runTime = NewRunTime();
    Starter()(BatchId(runTime), runTime);
    struct Case {
        int failures;
        bool lists;
    };
    for (const Case c : {Case{1, true}, Case{kAtqAttempts - 1, true}, Case{kAtqAttempts, false}}) {
        SCOPED_TRACE(c.failures);
        const fs::path calls = home_ / "atq-calls";
        fs::remove(calls);
        std::ofstream(home_ / "racing-atq")
            << "#!/bin/sh\necho x >> '" << calls.string() << "'\n"
            << "[ $(wc -l < '" << calls.string() << "') -gt " << c.failures << " ] && exec /usr/bin/atq\n"
            << "echo 'Cannot stat in /var/spool/cron/atjobs: No such file or directory' >&2\nexit 1\n";
        fs::permissions(home_ / "racing-atq", fs::perms::owner_all);
        AtPrograms programs;
        programs.Atq = (home_ / "racing-atq").string();
        AtScheduler racing(programs, {});
        if (c.lists) {
            EXPECT_TRUE(racing.Exists(Key(BatchId(runTime))));
        } else {
            try {
                racing.Exists(Key(BatchId(runTime)));
                ADD_FAILURE() << "atq's failure was not reported";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("atq failed (exit 1): Cannot stat"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(calls).rdbuf()), {}, '\n'),
                  std::min(c.failures + 1, kAtqAttempts));
    }
}

const std::string kCouldNot = "Could not schedule queue. Are the username and password correct? Error: ";

INSTANTIATE_TEST_SUITE_P(
    Failures, AtSchedulerFailureTest,
    ::testing::Values(
        FailedStart{"UnknownAccount", "SchedulerUsername=pellora-no-such-user", "", "",
                    kCouldNot + "The account 'pellora-no-such-user' does not exist on this system."},
        FailedStart{"AtQueuesThenRefuses", "", "queues-then-refuses", "", kCouldNot + "at failed (exit 1): "},
        FailedStart{"AtdNotRunning", "", "", "no-atd.pid",
                    kCouldNot + "The task scheduler atd is not running: start it, or set Scheduler=serve in "
                                "[ADMIN:Pellora]."},
        FailedStart{"AtNotInstalled", "", "/nonexistent/at", "", kCouldNot + "The task scheduler atd is not installed"},
        FailedStart{"UnknownSchedulerSetting", "Scheduler=cron", "", "",
                    "Setting Scheduler of section ADMIN:Pellora must be at or serve, not 'cron'."}),
    [](const ::testing::TestParamInfo<FailedStart>& test) { return std::string(test.param.Case); });

}  // namespace
}  // namespace pellora::test
