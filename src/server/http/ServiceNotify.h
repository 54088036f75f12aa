// Tells systemd how the service stands (Type=notify): READY=1 once the
// daemon listens, STOPPING=1 when it drains. Outside systemd (no
// NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <string>

namespace pellora {

// `state` is sd_notify's text, e.g. "READY=1\nSTATUS=serving". False when
// nothing could be sent (not under systemd, or built without libsystemd).
bool NotifyService(const std::string& state);

}  // namespace pellora
