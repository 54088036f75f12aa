// Storing a composed request for later delivery instead of sending it: to
// the queue its arguments name, or to the default queue that applies to it.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/Composition.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"

namespace pellora {

// Queues the request when it names a queue or a default queue applies
// ("Queue Loop", "Save Before Queue", "Queue"); its files then stay in
// Temp/<GUID> for the batch's delivery. False: send it now.
bool QueueComposition(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                      const Composition& composition, RequestTrail& trail);

}  // namespace pellora
