#include "server/http/ServiceNotify.h"

#ifdef PELLORA_HAVE_SYSTEMD
#include "common/SharedLibrary.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#endif

namespace pellora {

bool NotifyService(const std::string& state) {
#ifdef PELLORA_HAVE_SYSTEMD
    // Only a service started by systemd has a socket to tell; libsystemd is
    // loaded for it alone, so no other start maps it.
    if (!std::getenv("NOTIFY_SOCKET")) return false;
    static const SharedLibrary library("libsystemd.so.0");
    static const auto notify = library.Symbol<decltype(::sd_notify)>("sd_notify");
    return notify(0, state.c_str()) > 0;
#else
    (void)state;
    return false;
#endif
}

}  // namespace pellora
