// The third stage of a request: the message composed from the rendered
// results — the body, the attachment text, the attachment files (the results
// attachment first, zipped when asked) — ready to be returned, mailed or queued.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/BatchStage.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"

#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct Composition {
    std::string Body;
    std::string AttachmentText;
    std::vector<std::string> Attachments;  // files; an empty entry names nothing
    bool HasRows = false;                  // some result of a batch that ran had rows
};

// The body as the request gave it (after its content path, if any).
Composition StartComposition(const ResolvedRequest& request);

// "Process Query": each result in place of its placeholder or appended, to the
// body or to the attachment text. A failed batch adds its failure to the body
// with EchoError and ends the request unless NoOutput.
void PlaceResults(const ResolvedRequest& request, const std::optional<BatchResults>& batch,
                  Composition& composition, RequestTrail& trail);

// Wraps HTML in the content division and puts the stylesheet in front.
void StyleComposition(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail);

// "Attch Name", "Check Attachments", "Attach Results" and "Zip": the files
// the message carries.
void AttachFiles(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                 const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail);

}  // namespace pellora
