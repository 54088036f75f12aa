// Sending through a primary mail server and, when that fails, a secondary one.
// Both Mail objects live as long as this object, so a run of messages (a
// merge, the digests of a batch) keeps one connection per server.
#pragma once

#include "common/InstallFolder.h"
#include "server/mail/Mail.h"

#include <string>
#include <vector>

namespace pellora {

class FailOverMail {
public:
    explicit FailOverMail(const InstallFolder& home);

    // Sends through `primaryServer`; when that fails and `secondaryServer` is
    // not empty, sends what the primary did not deliver through it. `step`
    // names the server under way ("Primary", "Secondary"). Raises the last
    // server's failure; `rows` gains a row per failed address ("continue").
    void Send(const MailMessage& message, const std::string& primaryServer, const std::string& secondaryServer,
              std::vector<std::string>& rows, std::string& step);

    // Both servers' BytesSubmitted.
    std::uint64_t BytesSubmitted() const { return primary_.BytesSubmitted() + secondary_.BytesSubmitted(); }
    std::uint64_t MessagesSubmitted() const { return primary_.MessagesSubmitted() + secondary_.MessagesSubmitted(); }

private:
    Mail primary_;
    Mail secondary_;
};

}  // namespace pellora
