/*
 * Keeps idle mail transports in one process-wide map, keyed by a hash of their settings, with a
 * single mutex guarding all of it. Take removes a transport from the map, so the caller alone owns
 * it until Give puts it back with a fresh time stamp. No timer runs here: expired transports go
 * when a Take for their key reaches them, or when the cache is cleared or disabled.
 */
#include "server/mail/SmtpConnectionCache.h"

#include "server/mail/JsonWebToken.h"

#include <map>
#include <mutex>
#include <vector>

namespace pellora {
namespace {

struct IdleTransport {
    std::unique_ptr<MailTransport> Transport;
    std::chrono::steady_clock::time_point Since;
};

struct Cache {
    std::mutex Mutex;
    bool Enabled = false;
    SmtpConnectionCache::Clock Clock;
    std::map<std::string, std::vector<IdleTransport>> Idle;

    // Called with Mutex held, so a clock set through SetClock must not call back into the cache:
    // the mutex is not recursive.
    std::chrono::steady_clock::time_point Now() const {
        return Clock ? Clock() : std::chrono::steady_clock::now();
    }
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

// The length prefix keeps neighbouring fields apart: "ab", "c" gives "2:ab1:c", while "a", "bc"
// gives "1:a2:bc".
void AddField(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}


}  // namespace

void SmtpConnectionCache::Enable(bool enabled) {
    Cache& cache = TheCache();
    // Declared before the lock, hence destroyed after it is released: closing connections does not
    // hold up other threads.
    std::map<std::string, std::vector<IdleTransport>> closing;  // closed outside the lock
    const std::lock_guard lock(cache.Mutex);
    cache.Enabled = enabled;
    if (!enabled) closing.swap(cache.Idle);
}

bool SmtpConnectionCache::Enabled() {
    Cache& cache = TheCache();
    const std::lock_guard lock(cache.Mutex);
    return cache.Enabled;
}

// A setting left out of this list would let sections that differ only in it share connections.
std::string SmtpConnectionCache::KeyOf(const SmtpSettings& s) {
    std::string text;
    for (const std::string& field :
         {s.Host, std::to_string(s.Port), std::to_string(static_cast<int>(s.Security)), s.CAFile.string(),
          std::to_string(s.AuthenticationMethod), s.Username, s.Password, s.HeloName, std::to_string(s.TimeoutSeconds),
          s.OAuth.MailServer, s.OAuth.TokenEndpoint, s.OAuth.ClientId, s.OAuth.Scope, s.OAuth.CAFile.string(),
          std::to_string(static_cast<int>(s.OAuth.Grant)), s.OAuth.ClientSecret, s.OAuth.ClientCertificate.string(),
          s.OAuth.ClientKey.string(), s.OAuth.ServiceAccountFile.string(), s.OAuth.RefreshToken,
          s.OAuth.InstallRoot.string()})
        AddField(text, field);
    return Sha256Hex(text);
}

std::unique_ptr<MailTransport> SmtpConnectionCache::Take(const std::string& key) {
    Cache& cache = TheCache();
    std::vector<IdleTransport> expired;  // closed (QUIT) outside the lock
    std::unique_ptr<MailTransport> taken;
    {
        const std::lock_guard lock(cache.Mutex);
        if (!cache.Enabled || key.empty()) return nullptr;
        const auto found = cache.Idle.find(key);
        if (found == cache.Idle.end()) return nullptr;
        const auto now = cache.Now();
        std::vector<IdleTransport>& idle = found->second;
        // Give appends, so the back is the most recently used. With transports given at 0 s and 50
        // s, a Take at 70 s gets the second, idle for 20 s, and leaves the first in place; one
        // idle for exactly 60 s is still used.
        while (!idle.empty()) {
            IdleTransport last = std::move(idle.back());
            idle.pop_back();
            if (now - last.Since <= kSmtpIdleLimit) {
                taken = std::move(last.Transport);
                break;
            }
            expired.push_back(std::move(last));
        }
        // Drops the key with its last transport, so settings no longer in use leave no empty
        // entries behind.
        if (idle.empty()) cache.Idle.erase(found);
    }
    return taken;
}

void SmtpConnectionCache::Give(const std::string& key, std::unique_ptr<MailTransport> transport) {
    Cache& cache = TheCache();
    std::unique_ptr<MailTransport> surplus;  // closed outside the lock
    const std::lock_guard lock(cache.Mutex);
    if (!cache.Enabled || key.empty() || !transport) {
        surplus = std::move(transport);
        return;
    }
    // May create the entry; a new one is below the limit and gets its transport at once, so it
    // does not stay empty.
    std::vector<IdleTransport>& idle = cache.Idle[key];
    if (idle.size() >= kMaxIdleSmtpConnections) {
        surplus = std::move(transport);
        return;
    }
    idle.push_back({std::move(transport), cache.Now()});
}

std::size_t SmtpConnectionCache::IdleCount() {
    Cache& cache = TheCache();
    const std::lock_guard lock(cache.Mutex);
    std::size_t count = 0;
    for (const auto& [key, idle] : cache.Idle) count += idle.size();
    return count;
}

void SmtpConnectionCache::Clear() {
    Cache& cache = TheCache();
    std::map<std::string, std::vector<IdleTransport>> closing;
    const std::lock_guard lock(cache.Mutex);
    closing.swap(cache.Idle);
}

void SmtpConnectionCache::SetClock(Clock clock) {
    Cache& cache = TheCache();
    const std::lock_guard lock(cache.Mutex);
    cache.Clock = std::move(clock);
}

}  // namespace pellora
