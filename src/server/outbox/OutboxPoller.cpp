/*
 * Polls one section's outbox on a background thread and checks the settings that govern it. The
 * constructor starts Loop, which reads the options, opens a connection and hands it to Serve;
 * Serve claims requests until none is left and passes each to RunOne, which runs it and writes the
 * answer. Stopping is shared through a pipe: the destructor writes one byte, and both the loops
 * and the waits watch the read end. A connection has one user at a time, so RunOne lends it to a
 * LeaseKeeper while the runner works and takes it back before answering.
 */
#include "server/outbox/OutboxPoller.h"

#include "common/Error.h"
#include "common/ProfileFile.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/settings/INIFile.h"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace pellora {
namespace {

constexpr const char* kSqlPrefix = "SQL:";

struct NumberKey {
    const char* Key;
    long Fallback;
    long Least;
};
constexpr NumberKey kPollMilliseconds{"OutboxPollMilliseconds", 200, 1};
// At least 3, because the keeper waits a third of the lease in whole seconds: 3 / 3 is 1 second,
// while 2 / 3 would be 0 and renew without pause.
constexpr NumberKey kLeaseSeconds{"OutboxLeaseSeconds", 600, 3};

// An unset key gives the fallback; nullopt means the text is unusable. Text without digits or
// beyond the range of long makes stol throw, which ends in the same nullopt.
std::optional<long> ParseNumber(const std::string& text, const NumberKey& key) {
    if (text.empty()) return key.Fallback;
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        // The whole text must be consumed: "200ms" stops after 3 of 6 characters and is refused.
        if (used == text.size() && value >= key.Least) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string NumberFault(const std::string& text, const NumberKey& key) {
    return std::string("The setting ") + key.Key + " must be a whole number of at least " +
           std::to_string(key.Least) + ", not \"" + text + "\".";
}

// Uses the same parser and wording as OutboxSettingFaults, so a value that check accepts does not
// throw here.
long NumberSetting(const INIFile& settings, const NumberKey& key) {
    const std::string text = settings.GetSetting(key.Key);
    const std::optional<long> value = ParseNumber(text, key);
    if (!value) throw PelloraError(kErrorOutboxSection, ServerSource("Outbox", "Settings"), NumberFault(text, key));
    return *value;
}

// Renews the lease of the request under way every third of it, so a long
// request is not taken over while its daemon lives. The poller leaves its
// connection to this thread until the keeper is gone.
class LeaseKeeper {
public:
    // The thread copies everything but the connection, which must outlive the keeper.
    LeaseKeeper(OutboxConnection& connection, std::int64_t id, const std::string& owner, std::chrono::seconds lease,
                const OutboxNote& note)
        : thread_([&connection, id, owner, lease, note, this] {
              std::unique_lock<std::mutex> lock(mutex_);
              // A time-out returns false and leads to a renewal; only stopping_ ends the wait with
              // true. With a lease of 600 seconds a renewal is sent every 200. The mutex stays
              // locked during Renew, so the destructor cannot get past a renewal in progress.
              while (!wake_.wait_for(lock, lease / 3, [this] { return stopping_; })) {
                  try {
                      if (connection.Renew(id, owner, lease)) continue;
                      // A lost or failed renewal is noted once and ends the thread, but not the
                      // runner; whether the answer still counts is decided by the owner check when
                      // it is written.
                      note("outbox request " + std::to_string(id) + ": another daemon has taken it over");
                  } catch (const std::exception& e) {
                      note("outbox request " + std::to_string(id) + ": its lease could not be renewed: " + e.what());
                  }
                  return;
              }
          }) {}
    ~LeaseKeeper() {
        {
            // Set under the mutex, so the change cannot fall between the waiter's check of
            // stopping_ and its sleep, where the wake-up would be missed.
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Declared last: the thread uses the members above as soon as it starts, so they must be
    // initialized first.
    std::thread thread_;
};

std::string OwnerName(const std::string& section) {
    // Zero-filled, with one byte held back from gethostname, so the name is terminated even when
    // it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" + section;
}

}  // namespace

OutboxOptions ReadOutboxOptions(const InstallFolder& home, const std::string& section) {
    INIFile settings(home);
    settings.LoadSQLIni(section);
    OutboxOptions options;
    options.PollInterval = std::chrono::milliseconds(NumberSetting(settings, kPollMilliseconds));
    options.Lease = std::chrono::seconds(NumberSetting(settings, kLeaseSeconds));
    return options;
}

// Collects every fault instead of stopping at the first. An unset Outbox passes, and Driver is
// looked at only when Outbox is exactly "1".
std::vector<std::string> OutboxSettingFaults(const std::function<std::string(const std::string& key)>& setting) {
    std::vector<std::string> faults;
    const std::string outbox = setting("Outbox");
    if (!outbox.empty() && outbox != "0" && outbox != "1")
        faults.push_back("The setting Outbox must be 0 or 1, not \"" + outbox + "\".");
    for (const NumberKey& key : {kPollMilliseconds, kLeaseSeconds}) {
        const std::string text = setting(key.Key);
        if (!ParseNumber(text, key)) faults.push_back(NumberFault(text, key));
    }
    const std::string driver = setting("Driver");
    if (outbox == "1" && !DriverMayServeOutbox(driver))
        faults.push_back("Outbox=1 needs Driver=postgresql or an ODBC driver for MariaDB, MySQL or SQL Server; " +
                         (driver.empty() ? std::string("this section uses SQLite") : "Driver=" + driver) +
                         " cannot hold an outbox.");
    return faults;
}

std::vector<std::string> OutboxSections(const InstallFolder& home) {
    std::vector<std::string> sections;
    // Read without the section's checks: a section that fails them is still
    // started, and its poller says why it cannot serve, as a request would.
    const ProfileFile file = ProfileFile::Load(home.Locate(kSettingsFileName));
    for (const std::string& name : file.SectionNames()) {
        // The prefix matches in any case and is cut off by length, so "sql:Sales" gives "Sales".
        if (!StartsWithIgnoreCase(name, kSqlPrefix)) continue;
        for (const std::string& entry : SplitText(file.ReadSection(name), '\0'))
            if (entry == "Outbox=1") sections.push_back(name.substr(std::string(kSqlPrefix).size()));
    }
    return sections;
}

// owner_ is built from the member section_, because the parameter has been moved from by then.
OutboxPoller::OutboxPoller(InstallFolder home, std::string section, OutboxRunner runner, OutboxNote note)
    : home_(std::move(home)),
      section_(std::move(section)),
      runner_(std::move(runner)),
      note_(std::move(note)),
      owner_(OwnerName(section_)) {
    if (::pipe2(stopFds_, O_CLOEXEC) != 0)
        throw PelloraError(kErrorOutboxSection, ServerSource("Outbox", "Start"), "Cannot make the poller's pipe.");
    // Started last, since Loop uses the pipe and the other members at once.
    thread_ = std::thread([this] { Loop(); });
}

OutboxPoller::~OutboxPoller() {
    const char stop = 's';
    // The byte is not read back by the polls here, so the pipe stays readable and each later check
    // sees the stop too.
    if (::write(stopFds_[1], &stop, 1) != 1) note_("outbox " + section_ + ": the stop could not be signalled");
    // The descriptors may be closed only after the join, as the thread polls them until it ends.
    thread_.join();
    ::close(stopFds_[0]);
    ::close(stopFds_[1]);
}

bool OutboxPoller::Stopping() const {
    pollfd stop{stopFds_[0], POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
}

// Failures of the runner become the request's answer. A failure to write that answer leaves this
// method instead and makes Loop reconnect.
void OutboxPoller::RunOne(OutboxConnection& connection, const OutboxRequest& request) {
    const std::string row = "outbox " + section_ + " request " + std::to_string(request.Id) + " calling_user=\"" +
                            request.CallingUser + "\": ";
    ResultList rows;
    std::optional<OutboxError> failure;
    try {
        if (request.Arguments.size() > kMaxOutboxArgumentsBytes)
            throw PelloraError(kErrorOutboxRequest, ServerSource("Outbox", "Read Request"),
                               "The arguments of the request are " + std::to_string(request.Arguments.size()) +
                                   " bytes, more than the " + std::to_string(kMaxOutboxArgumentsBytes) +
                                   " an outbox request may hold.");
        // Lives only inside the try block: its destructor joins the renewing thread, on success
        // and on exception alike, before Answer uses the same connection below.
        const LeaseKeeper keeper(connection, request.Id, owner_, options_.Lease, note_);
        rows = runner_(section_, request);
    } catch (const PelloraError& e) {
        failure = OutboxError{e.Number(), e.Source(), e.Description()};
    } catch (const std::exception& e) {
        failure = OutboxError{kErrorUnexpected, ServerSource("Outbox", "Run"), std::string("Unexpected failure: ") + e.what()};
    }
    const bool kept = failure ? connection.Answer(request.Id, owner_, *failure) : connection.Answer(request.Id, owner_, rows);
    note_(row + (failure ? "error " + std::to_string(failure->Number) + " from " + failure->Source : "answered") +
          (kept ? "" : "; the answer was not kept: the row is gone or another daemon took it over"));
}

void OutboxPoller::Serve(OutboxConnection& connection) {
    connection.RemoveStale();
    auto lastSweep = std::chrono::steady_clock::now();
    while (!Stopping()) {
        // Drains the waiting requests without pausing; the hourly sweep and the wait come only
        // once Claim finds nothing or a stop is seen.
        while (!Stopping()) {
            const std::optional<OutboxRequest> request = connection.Claim(owner_, options_.Lease);
            if (!request) break;
            RunOne(connection, *request);
        }
        if (std::chrono::steady_clock::now() - lastSweep > std::chrono::hours(1)) {
            connection.RemoveStale();
            lastSweep = std::chrono::steady_clock::now();
        }
        // Watches the stop pipe as well, so a stop need not wait for the interval to pass.
        connection.Wait(options_.PollInterval, stopFds_[0]);
    }
}

void OutboxPoller::Loop() {
    bool reported = false;
    while (!Stopping()) {
        try {
            // Inside the try, so a bad setting is reported and tried again like a lost connection.
            options_ = ReadOutboxOptions(home_, section_);
            const std::unique_ptr<OutboxConnection> connection = OpenOutboxConnection(home_, section_);
            if (reported) note_("outbox " + section_ + ": connected again");
            reported = false;
            Serve(*connection);
        } catch (const std::exception& e) {
            // Said once until it works again: a database down for an hour is one line.
            if (!reported) note_("outbox " + section_ + ": " + e.what() + "; trying again every second");
            reported = true;
            // Sleeps on the pipe, so a stop cuts the one-second pause short. The failed connection
            // was already closed when the exception left the try block.
            pollfd stop{stopFds_[0], POLLIN, 0};
            ::poll(&stop, 1, 1000);
        }
    }
}

}  // namespace pellora
