// The daemon's own settings, read once at start from "ADMIN:Pellora": where
// it listens, how many requests it runs at once and how long others may wait,
// how large a request may be, how long an answered connection is kept, and
// TLS.
#pragma once

#include "common/InstallFolder.h"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace pellora {

inline constexpr int kDefaultApiPort = 8625;

struct ServeSettings {
    std::optional<int> Port = kDefaultApiPort;  // on 127.0.0.1; 0 picks a free port; nullopt: no TCP listener
    std::filesystem::path Socket;               // Unix socket; empty for none
    int Workers = 4;                            // requests run at once
    int Waiting = 16;                           // requests that may wait for a worker
    int WaitSeconds = 30;                       // how long one may wait before "busy"
    std::size_t MaxBodyBytes = 4u * 1024u * 1024u;
    std::filesystem::path Certificate;  // PEM; with CertificateKey, the TCP listener speaks HTTPS
    std::filesystem::path CertificateKey;
    // A connection has this long to deliver its whole request, and may stay
    // silent no longer while its answer goes out; then it is closed.
    int RequestSeconds = 5;
    // An answered connection stays open for the caller's next request: idle
    // this long at most (0: every answer closes it), for this many requests
    // in all, and at most this many idle at once (the oldest makes room).
    int KeepAliveSeconds = 5;
    int KeepAliveRequests = 100;
    int KeepAliveConnections = 64;

    bool Tls() const { return !Certificate.empty(); }
};

// Reads and checks the settings; raises ApiError 50908 naming a bad value.
ServeSettings LoadServeSettings(const InstallFolder& home);

}  // namespace pellora
