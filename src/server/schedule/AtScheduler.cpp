#include "server/schedule/AtScheduler.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// The shell skips this line as a comment, but at -c prints it back for JobsNamed to match. With
// another prefix, jobs already queued would no longer be found.
constexpr const char* kMarkerPrefix = "# Pellora job: ";
// Where the helpers are looked for; the server's own PATH plays no part.
constexpr const char* kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kNotRunning =
    "The task scheduler atd is not running: start it, or set Scheduler=serve in [ADMIN:Pellora].";

// A name with a slash is tested as it stands; a bare name is tried in each search folder in turn,
// so /usr/local/bin/at wins over /usr/bin/at.
std::string ResolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return name;
    } else {
        std::istringstream folders(kSearchPath);
        for (std::string folder; std::getline(folders, folder, ':');) {
            const std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    throw SchedulerError("The task scheduler atd is not installed (no program '" + name +
                         "' was found): install the package at, or set Scheduler=serve in [ADMIN:Pellora].");
}

struct Account {
    std::string Name;
    std::string Home;
    std::string Shell;
};

std::optional<Account> FindAccount(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    // The passwd strings point into the local buffer, so they are copied before it goes out of
    // scope.
    return Account{found->pw_name, found->pw_dir, found->pw_shell};
}

std::string CurrentUserName() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        throw SchedulerError("The account this server runs as (uid " + std::to_string(::geteuid()) +
                             ") has no user name.");
    return found->pw_name;
}

// A pid file can outlive its daemon and its number can pass to another process, so the kernel's
// name for that pid must be atd too. A missing or unreadable file counts as not running.
bool AtdRunning(const fs::path& pidFile) {
    std::ifstream in(pidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "atd";
}

// A job script whose marker or program text could hide a second line, or a
// value no argument vector can hold, is refused.
void CheckRun(const ScheduledRun& run) {
    // The explicit length 3 keeps the NUL in the set, which would otherwise end after the line
    // feed. A line break in the name would end the marker comment and leave the rest to run as
    // shell commands.
    if (run.JobName.empty() || run.JobName.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw SchedulerError("A job name must be one line of text.");
    for (const std::string& value : {run.Program.string(), run.Argument, run.WorkingFolder.string()})
        if (value.find('\0') != std::string::npos) throw SchedulerError("A job value holds a NUL character.");
    if (run.Program.empty() || run.WorkingFolder.empty())
        throw SchedulerError("A job needs a program and a working folder.");
}

// [[CC]YY]MMDDhhmm: at takes no seconds, so the job runs at the minute. A
// minute that the clock skips (daylight saving) becomes the first after it,
// the minute at which the daemon would find the batch due.
std::string AtTime(LocalTime runTime) {
    using namespace std::chrono;
    const auto minute = FirstExistingMinute(runTime);
    const year_month_day date{floor<days>(minute)};
    const hh_mm_ss clock{minute - floor<days>(minute)};
    // Padding keeps each field at its fixed width: 5 March 2024, 07:09 becomes 202403050709.
    return fmt::format("{:04}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count());
}

// at reads -t in the zone of its own environment and copies that zone into
// the job: it gets this process's, the zone the run time was computed in.
// Without one, both fall back to the system's zone.
void AddZone(std::vector<std::string>& environment) {
    const char* zone = std::getenv("TZ");
    if (zone == nullptr) return;
    const std::string value = zone;
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw SchedulerError("The time zone TZ of this process holds a control character.");
    environment.push_back("TZ=" + value);
}

// atq, at -c and atrm list the spool folder and then look at each job file:
// a job that ends or is removed between the two (by atd, or by another
// process's atrm) makes them fail with "Cannot stat". Asked again, they no
// longer meet that job.
bool MetAVanishedJob(const ProgramOutcome& outcome) {
    return !outcome.Succeeded() && outcome.Output.find("Cannot stat") != std::string::npos;
}

std::string Described(const std::string& what, const ProgramOutcome& outcome) {
    std::string said = outcome.Output;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // The exit code is negative when a signal ended the program, and is then left out. Exit 1 with
    // the output "denied" reads "atq failed (exit 1): denied".
    return what + " failed" + (outcome.ExitCode >= 0 ? " (exit " + std::to_string(outcome.ExitCode) + ")" : "") +
           (said.empty() ? "." : ": " + said);
}

}  // namespace

std::string JobMarker(const std::string& jobName) { return kMarkerPrefix + jobName; }

// Between single quotes sh treats only the quote itself as special, so each one closes the
// quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes
// '', still one word.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string JobScript(const ScheduledRun& run) {
    // Without the exit, a folder that cannot be entered would leave the program running in
    // whatever folder the shell started in.
    return JobMarker(run.JobName) + "\n" + "cd " + ShellQuoted(run.WorkingFolder.string()) + " || exit 1\n" +
           "exec " + ShellQuoted(run.Program.string()) + " " + ShellQuoted(run.Argument) + "\n";
}

AtScheduler::AtScheduler(AtPrograms programs, ProgramLimits limits)
    : programs_(std::move(programs)), limits_(limits) {}

ProgramOutcome AtScheduler::Run(std::vector<std::string> arguments, const std::string& input,
                                const fs::path& folder, std::vector<std::string> environment) {
    // Only the first argument is resolved, so a program started through another one must already
    // be a full path. A full path passes through unchanged.
    arguments.at(0) = ResolveProgram(arguments[0]);
    environment.push_back(std::string("PATH=") + kSearchPath);
    ProgramCall call{std::move(arguments), std::move(environment), folder, input};
    return RunChildProgram(call, limits_);
}

ProgramOutcome AtScheduler::RunAtTool(const std::vector<std::string>& arguments) {
    ProgramOutcome outcome = Run(arguments);
    for (int attempt = 1; attempt < kAtqAttempts && MetAVanishedJob(outcome); ++attempt) outcome = Run(arguments);
    return outcome;
}

std::vector<std::string> AtScheduler::JobNumbers() {
    const ProgramOutcome listed = RunAtTool({programs_.Atq});
    if (!listed.Succeeded()) throw SchedulerError(Described("atq", listed));
    std::vector<std::string> numbers;
    std::istringstream lines(listed.Output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t end = line.find_first_not_of("0123456789");
        if (end != 0 && end != std::string::npos) numbers.push_back(line.substr(0, end));
    }
    return numbers;
}

bool ScriptMatches(const std::string& script, const JobKey& key) {
    if (script.find("\n" + JobMarker(key.Name) + "\n") != std::string::npos) return true;
    if (key.FormerName.empty()) return false;
    // A job of the former name says which installation it is for only by
    // the folder its script changes to, on the line after the marker.
    for (const fs::path& folder : key.FormerFolders)
        if (script.find("\n" + JobMarker(key.FormerName) + "\ncd " + ShellQuoted(folder.string()) + " || exit 1\n") !=
            std::string::npos)
            return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> AtScheduler::JobsNamed(const JobKey& key) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const std::string& number : JobNumbers()) {
        const ProgramOutcome job = RunAtTool({programs_.At, "-c", number});
        // A job that ran or was removed since atq listed it has no text now.
        if (job.Succeeded() && ScriptMatches(job.Output, key)) named.emplace_back(number, job.Output);
    }
    return named;
}

bool AtScheduler::Exists(const JobKey& key) { return !JobsNamed(key).empty(); }

void AtScheduler::Remove(const JobKey& key) {
    for (const auto& [number, text] : JobsNamed(key)) {
        const ProgramOutcome removed = RunAtTool({programs_.Atrm, number});
        // A job that ran or was removed meanwhile is as good as removed.
        if (!removed.Succeeded() && removed.Output.find("Cannot find jobid") == std::string::npos)
            throw SchedulerError(Described("atrm " + number, removed));
    }
}

void AtScheduler::Create(const ScheduledRun& run) {
    CheckRun(run);
    const std::string atProgram = ResolveProgram(programs_.At);
    if (!AtdRunning(programs_.AtdPidFile)) throw SchedulerError(kNotRunning);
    const std::string current = CurrentUserName();
    const std::string wanted = run.Account.empty() ? current : run.Account;
    const std::optional<Account> account = FindAccount(wanted);
    if (!account) throw SchedulerError("The account '" + wanted + "' does not exist on this system.");

    std::vector<std::string> command;
    if (account->Name != current) {
        if (::geteuid() != 0)
            throw SchedulerError("Pellora runs as '" + current + "' and may not schedule jobs for the account '" +
                                 account->Name + "': only root may. Leave SchedulerUsername empty or set it to '" +
                                 current + "'.");
        command = {programs_.Runuser, "-u", account->Name, "--"};
    }
    command.insert(command.end(), {atProgram, "-t", AtTime(run.RunTime)});
    // at copies its environment into the job: it gets only what a login
    // would and the zone, never the rest of the server's own. It also writes
    // a cd to its own folder, quoted its own way: "/" is one every account
    // can enter, and the job's script changes to the working folder itself.
    std::vector<std::string> environment = {"HOME=" + account->Home, "USER=" + account->Name,
                                            "LOGNAME=" + account->Name, "SHELL=" + account->Shell};
    AddZone(environment);
    const ProgramOutcome queued = Run(std::move(command), JobScript(run), "/", std::move(environment));
    if (!queued.Succeeded()) throw SchedulerError(Described("at", queued));
}

}  // namespace pellora
