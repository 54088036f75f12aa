// The last stage of a request: the composition returned to the caller, or
// mailed through the primary mail server and, when that fails, the secondary.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/BatchStage.h"
#include "server/request/Composition.h"
#include "server/request/MergeFromQuery.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/request/SendMailArguments.h"
#include "server/settings/INIFile.h"

#include <optional>

namespace pellora {

// "Direct Output": the attachment text (with AttachResults) or the body, as
// rows; the files written for it are removed, since nothing will deliver them.
ResultList DirectOutput(const InstallFolder& home, const ResolvedRequest& request, const Composition& composition,
                        RequestTrail& trail);

// Whether the empty-result rule keeps a request whose results had no rows from being mailed.
bool NoMailWhenEmpty(const ResolvedRequest& request, const INIFile& settings);

// Sends the composition, once or once per merge row, and removes the
// request's files: "Mail sent", or "Mail sent with errors" after the rows of
// the addresses that failed.
ResultList MailComposition(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                           const Composition& composition, const std::optional<BatchResults>& batch,
                           const MergeDelimiters& delimiters, RequestTrail& trail);

// Removes what the request wrote, at an end where a failure to do so must not
// replace the request's own outcome.
void CleanUpQuietly(const InstallFolder& home, const RequestTrail& trail);

}  // namespace pellora
