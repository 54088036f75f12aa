#include "server/schedule/ScheduleBatchStarter.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/queue/NextRun.h"
#include "server/queue/QueueErrors.h"
#include "server/settings/INIFile.h"

#include <fmt/format.h>

namespace pellora {
namespace {

std::string StarterSource() { return ServerSource("Utilities", "ScheduleTask"); }

// Loading also unscrambles the section's password entries, so a scrambler key that cannot be
// loaded raises an error here even when only Scheduler is wanted.
INIFile AdminSettings(const InstallFolder& home) {
    INIFile admin(home);
    admin.LoadAdminIni();
    return admin;
}

SchedulerKind KindOf(const INIFile& admin) {
    // A shared queue is delivered by every daemon on it: no host's job may own a batch.
    if (!IsBlankText(admin.GetSetting("QueueStore"))) return SchedulerKind::Serve;
    const std::string value = admin.GetSetting("Scheduler");
    if (value.empty() || EqualsIgnoreCase(value, "at")) return SchedulerKind::At;
    if (EqualsIgnoreCase(value, "serve")) return SchedulerKind::Serve;
    throw PelloraError(kErrorScheduleTask, StarterSource(),
                       "Setting Scheduler of section " + std::string(kAdminSection) +
                           " must be at or serve, not '" + value + "'. Please check configuration settings for Pellora.");
}

// pelrun beside the running program (where the build and the packages put
// it), else in the installation folder.
std::filesystem::path QueueRunnerPath(const InstallFolder& home) {
    // With an error_code, a path that cannot be examined counts as no file and leads to the
    // fallback, which is returned unchecked.
    std::error_code ec;
    const std::filesystem::path beside = ExecutableFolder() / kQueueRunnerProgram;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    return home.Root() / kQueueRunnerProgram;
}

// The installation as one line of text, one text per folder.
std::string EscapedPath(const std::filesystem::path& path) {
    std::string escaped;
    for (const char c : path.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            escaped += "\\\\";
        else if (byte < 0x20 || byte == 0x7F)
            escaped += fmt::format("\\x{:02X}", byte);
        else
            escaped += c;
    }
    return escaped;
}

// Links and "." or ".." steps resolved, so each installation has one name.
std::filesystem::path RealPath(const InstallFolder& home) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(home.Root(), ec);
    return ec ? std::filesystem::absolute(home.Root()).lexically_normal() : real;
}

PelloraError ScheduleFailure(const std::exception& e) {
    return PelloraError(kErrorScheduleTask, StarterSource(),
                        std::string("Could not schedule queue. Are the username and password correct? Error: ") + e.what());
}

// The scheduler half of ScheduleTask for one batch.
void StartWithScheduler(BatchScheduler& scheduler, const InstallFolder& home, const std::filesystem::path& program,
                        const INIFile& admin, const std::string& batchId, LocalTime runTime, const JobKey& key) {
    bool exists = false;
    try {
        exists = scheduler.Exists(key);
    } catch (const std::exception& e) {
        // Nothing is removed: the job it could not look for may serve other units.
        throw ScheduleFailure(e);
    }
    if (exists) return;
    ScheduledRun run;
    run.JobName = key.Name;
    run.Program = program.empty() ? QueueRunnerPath(home) : program;
    run.Argument = batchId;
    run.WorkingFolder = home.Root();
    // SchedulerPassword has no use here: the account is switched by root,
    // and the password must not travel anywhere else.
    run.Account = admin.GetSetting("SchedulerUsername");
    run.RunTime = runTime;
    try {
        scheduler.Create(run);
    } catch (const std::exception& e) {
        try {
            scheduler.Remove(key);
        } catch (const std::exception&) {
            // The creation failure is the one to report.
        }
        throw ScheduleFailure(e);
    }
}

}  // namespace

std::string BatchJobName(const std::string& batchId, const InstallFolder& home) {
    return "Pellora " + batchId + " in " + EscapedPath(RealPath(home));
}

JobKey BatchJobKey(const std::string& batchId, const InstallFolder& home) {
    JobKey key{BatchJobName(batchId, home), "Pellora " + batchId, {home.Root()}};
    if (RealPath(home) != home.Root()) key.FormerFolders.push_back(RealPath(home));
    return key;
}

SchedulerKind ReadSchedulerKind(const InstallFolder& home) { return KindOf(AdminSettings(home)); }

BatchStarter ScheduleBatchStarter(std::shared_ptr<BatchScheduler> scheduler, InstallFolder home,
                                  std::filesystem::path program) {
    return [scheduler = std::move(scheduler), home = std::move(home), program = std::move(program)](
               const std::string& batchId, LocalTime runTime) {
        StartWithScheduler(*scheduler, home, program, AdminSettings(home), batchId, runTime,
                           BatchJobKey(batchId, home));
    };
}

std::optional<bool> BatchJobExists(const InstallFolder& home, const std::string& batchId, AtPrograms programs) {
    if (KindOf(AdminSettings(home)) == SchedulerKind::Serve) return std::nullopt;
    AtScheduler scheduler(std::move(programs));
    return scheduler.Exists(BatchJobKey(batchId, home));
}

BatchStarter MakeBatchStarter(InstallFolder home, StarterOptions options) {
    return [home = std::move(home), options = std::move(options)](const std::string& batchId, LocalTime runTime) {
        const INIFile admin = AdminSettings(home);
        if (KindOf(admin) == SchedulerKind::Serve) return;
        AtScheduler scheduler(options.At);
        StartWithScheduler(scheduler, home, options.Program, admin, batchId, runTime, BatchJobKey(batchId, home));
    };
}

std::string RetryJobName(const std::string& batchId, const InstallFolder& home) {
    return BatchJobName(batchId, home) + " retry";
}

BatchStarter MakeRetryStarter(InstallFolder home, StarterOptions options) {
    return [home = std::move(home), options = std::move(options)](const std::string& batchId, LocalTime runTime) {
        const INIFile admin = AdminSettings(home);
        if (KindOf(admin) == SchedulerKind::Serve) return;
        AtScheduler scheduler(options.At);
        const JobKey key{RetryJobName(batchId, home), {}, {}};
        scheduler.Remove(key);  // an earlier retry's job, or the one running now: one retry waits at a time
        if (runTime == NoRunTime()) return;  // no retry waits any more
        StartWithScheduler(scheduler, home, options.Program, admin, batchId, runTime, key);
    };
}

}  // namespace pellora
