#include "server/outbox/OutboxPoller.h"

#include "common/Error.h"
#include "common/ProfileFile.h"
#include "common/TextCase.h"
#include "server/settings/INIFile.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pellora {
namespace {

constexpr const char* kSqlPrefix = "SQL:";

long NumberSetting(const INIFile& settings, const char* key, long fallback, long least) {
    const std::string text = settings.GetSetting(key);
    if (text.empty()) return fallback;
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= least) return value;
    } catch (const std::exception&) {
    }
    throw PelloraError(kErrorOutboxSection, ServerSource("Outbox", "Settings"),
                       std::string("The setting ") + key + " must be a whole number of at least " +
                           std::to_string(least) + ", not \"" + text + "\".");
}

std::string OwnerName(const std::string& section) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" + section;
}

}  // namespace

OutboxOptions ReadOutboxOptions(const InstallFolder& home, const std::string& section) {
    INIFile settings(home);
    settings.LoadSQLIni(section);
    OutboxOptions options;
    options.PollInterval = std::chrono::milliseconds(NumberSetting(settings, "OutboxPollMilliseconds", 200, 1));
    options.Lease = std::chrono::seconds(NumberSetting(settings, "OutboxLeaseSeconds", 600, 10));
    return options;
}

std::vector<std::string> OutboxSections(const InstallFolder& home) {
    std::vector<std::string> sections;
    for (const std::string& name : ProfileFile::Load(home.Locate(kSettingsFileName)).SectionNames()) {
        if (!StartsWithIgnoreCase(name, kSqlPrefix)) continue;
        INIFile settings(home);
        const std::string section = name.substr(std::string(kSqlPrefix).size());
        settings.LoadSQLIni(section);
        if (settings.GetSetting("Outbox") == "1") sections.push_back(section);
    }
    return sections;
}

OutboxPoller::OutboxPoller(InstallFolder home, std::string section, OutboxRunner runner, OutboxNote note)
    : home_(std::move(home)),
      section_(std::move(section)),
      runner_(std::move(runner)),
      note_(std::move(note)),
      options_(ReadOutboxOptions(home_, section_)),
      owner_(OwnerName(section_)) {
    if (::pipe2(stopFds_, O_CLOEXEC) != 0)
        throw PelloraError(kErrorOutboxSection, ServerSource("Outbox", "Start"), "Cannot make the poller's pipe.");
    thread_ = std::thread([this] { Loop(); });
}

OutboxPoller::~OutboxPoller() {
    const char stop = 's';
    if (::write(stopFds_[1], &stop, 1) != 1) note_("outbox " + section_ + ": the stop could not be signalled");
    thread_.join();
    ::close(stopFds_[0]);
    ::close(stopFds_[1]);
}

bool OutboxPoller::Stopping() const {
    pollfd stop{stopFds_[0], POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
}

void OutboxPoller::RunOne(OutboxConnection& connection, const OutboxRequest& request) {
    const std::string row = "outbox " + section_ + " request " + std::to_string(request.Id);
    bool kept = false;
    try {
        kept = connection.Answer(request.Id, owner_, runner_(section_, request));
        note_(row + " calling_user=\"" + request.CallingUser + "\": answered");
    } catch (const PelloraError& e) {
        note_(row + " calling_user=\"" + request.CallingUser + "\": error " + std::to_string(e.Number()) + " from " +
              e.Source());
        kept = connection.Answer(request.Id, owner_, OutboxError{e.Number(), e.Source(), e.Description()});
    } catch (const std::exception& e) {
        note_(row + ": unexpected failure: " + e.what());
        kept = connection.Answer(request.Id, owner_,
                                 OutboxError{kErrorUnexpected, ServerSource("Outbox", "Run"),
                                             std::string("Unexpected failure: ") + e.what()});
    }
    if (!kept) note_(row + ": its answer was not kept, the row is gone or another daemon took it over");
}

void OutboxPoller::Serve(OutboxConnection& connection) {
    connection.RemoveStale();
    auto lastSweep = std::chrono::steady_clock::now();
    while (!Stopping()) {
        while (!Stopping()) {
            const std::optional<OutboxRequest> request = connection.Claim(owner_, options_.Lease);
            if (!request) break;
            RunOne(connection, *request);
        }
        if (std::chrono::steady_clock::now() - lastSweep > std::chrono::hours(1)) {
            connection.RemoveStale();
            lastSweep = std::chrono::steady_clock::now();
        }
        connection.Wait(options_.PollInterval, stopFds_[0]);
    }
}

void OutboxPoller::Loop() {
    bool reported = false;
    while (!Stopping()) {
        try {
            OutboxConnection connection(home_, section_);
            if (reported) note_("outbox " + section_ + ": connected again");
            reported = false;
            Serve(connection);
        } catch (const std::exception& e) {
            // Said once until it works again: a database down for an hour is one line.
            if (!reported) note_("outbox " + section_ + ": " + e.what() + "; trying again every second");
            reported = true;
            pollfd stop{stopFds_[0], POLLIN, 0};
            ::poll(&stop, 1, 1000);
        }
    }
}

}  // namespace pellora
