// The third stage of a request: the message composed from the rendered
// results — the body, the attachment text, the attachment files (the results
// attachment first, zipped when asked) — ready to be returned, mailed or queued.
#pragma once

#include "common/InstallFolder.h"
#include "common/SpooledText.h"
#include "server/request/BatchStage.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"

#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct Composition {
    // The caller's text, the placed results (a large one spooled) and the
    // stylesheet's wrapping, never joined into one string here.
    TextPieces Body;
    std::string AttachmentText;
    std::vector<std::string> Attachments;  // files; an empty entry names nothing
    bool HasRows = false;                  // some result of a batch that ran had rows
};

// The body as the request gave it (after its content path, if any), its
// "<Attachment>" block set aside as the attachment text. A batch that failed
// raises its failure here unless NoOutput.
Composition StartComposition(const ResolvedRequest& request, const std::optional<BatchResults>& batch,
                             RequestTrail& trail);

// "Message HTML,CSS": the "@embed(" directives of an HTML body resolved while
// it holds only what the caller wrote, so a value of the database can never
// make Pellora fetch anything.
void EmbedCallerDirectives(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                           Composition& composition, RequestTrail& trail);

// "Process Query": each result in place of its placeholder or appended, to the
// body or to the attachment text. A failed batch adds its failure to the body
// with EchoError.
void PlaceResults(const ResolvedRequest& request, const std::optional<BatchResults>& batch,
                  Composition& composition, RequestTrail& trail);

// Wraps HTML in the content division and puts the stylesheet in front, its
// own "@embed(" directives resolved.
void StyleComposition(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail);

// "Attch Name", "Check Attachments", "Attach Results" and "Zip": the files
// the message carries.
void AttachFiles(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                 const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail);

}  // namespace pellora
