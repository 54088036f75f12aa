// One SQL section's outbox served by a thread of its own: it claims the
// waiting requests one at a time, has each run by the runner it was given
// (the daemon's Message::SendMailMSSQL) and writes the answer back. A lost
// connection is opened again after a pause; a stop lets the request under
// way finish.
#pragma once

#include "common/InstallFolder.h"
#include "server/outbox/OutboxConnection.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pellora {

// Runs one claimed request for `section`; a failure leaves as a PelloraError.
using OutboxRunner = std::function<ResultList(const std::string& section, const OutboxRequest& request)>;
// Where the poller reports what it did and what failed, one line each.
using OutboxNote = std::function<void(const std::string& line)>;

struct OutboxOptions {
    std::chrono::milliseconds PollInterval{200};  // OutboxPollMilliseconds
    std::chrono::seconds Lease{600};              // OutboxLeaseSeconds
};

// OutboxPollMilliseconds and OutboxLeaseSeconds of a loaded SQL section.
OutboxOptions ReadOutboxOptions(const InstallFolder& home, const std::string& section);

// What is wrong with a SQL section's outbox keys (Outbox, OutboxPollMilliseconds,
// OutboxLeaseSeconds, and with Outbox=1 its Driver), one line each; `setting`
// gives a key's value, empty when it is not set.
std::vector<std::string> OutboxSettingFaults(const std::function<std::string(const std::string& key)>& setting);

// The SQL sections with Outbox=1, by their names without "SQL:".
std::vector<std::string> OutboxSections(const InstallFolder& home);

class OutboxPoller {
public:
    OutboxPoller(InstallFolder home, std::string section, OutboxRunner runner, OutboxNote note);
    ~OutboxPoller();
    OutboxPoller(const OutboxPoller&) = delete;
    OutboxPoller& operator=(const OutboxPoller&) = delete;

private:
    void Loop();
    void Serve(OutboxConnection& connection);
    void RunOne(OutboxConnection& connection, const OutboxRequest& request);
    bool Stopping() const;

    InstallFolder home_;
    std::string section_;
    OutboxRunner runner_;
    OutboxNote note_;
    OutboxOptions options_;  // read again at each connection
    std::string owner_;
    int stopFds_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace pellora
