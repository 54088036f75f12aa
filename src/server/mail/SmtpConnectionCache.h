// SMTP connections kept from one request to the next in a long-running
// process (the daemon), so that a request does not pay for a new connection,
// TLS handshake and login each time: a few idle transports per mail
// server's exact settings, each lent to one Mail at a time and closed once
// idle past a limit. Off unless the process turns it on.
#pragma once

#include "server/mail/MailServerConfig.h"
#include "server/mail/MailTransport.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pellora {

// A connection idle longer than this is closed rather than used again
// (servers commonly drop idle clients after a few minutes).
inline constexpr std::chrono::seconds kSmtpIdleLimit{60};
// At most this many idle connections are kept per mail server's settings.
inline constexpr std::size_t kMaxIdleSmtpConnections = 4;

class SmtpConnectionCache {
public:
    static void Enable(bool enabled);
    static bool Enabled();

    // What tells the settings of two sections apart: every field (secrets
    // among them), hashed.
    static std::string KeyOf(const SmtpSettings& settings);

    // An idle transport for `key`, or none; idle ones past the limit are closed.
    static std::unique_ptr<MailTransport> Take(const std::string& key);
    // Keeps `transport` for the next Mail of the same settings (while enabled).
    static void Give(const std::string& key, std::unique_ptr<MailTransport> transport);

    // Idle transports kept now, for all settings.
    static std::size_t IdleCount();
    // Closes every idle transport.
    static void Clear();

    // The clock idle times are read from; empty: the steady clock. For tests.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static void SetClock(Clock clock);
};

}  // namespace pellora
