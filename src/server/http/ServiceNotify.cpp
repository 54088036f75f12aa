/*
 * Passes the text to sd_notify when built for systemd; otherwise every call returns false.
 */
#include "server/http/ServiceNotify.h"

#ifdef PELLORA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace pellora {

bool NotifyService(const std::string& state) {
#ifdef PELLORA_HAVE_SYSTEMD
    return sd_notify(0, state.c_str()) > 0;
#else
    (void)state;
    return false;
#endif
}

}  // namespace pellora
