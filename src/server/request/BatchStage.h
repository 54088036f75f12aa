// The second stage of a request: its batch run against the calling database
// and every result rendered in the grid format (text, HTML or one document).
#pragma once

#include "common/InstallFolder.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "common/Error.h"
#include "server/format/AttachmentStream.h"
#include "server/format/OutputBudget.h"
#include "server/results/OutputDocument.h"
#include "server/results/Resultset.h"
#include "server/settings/INIFile.h"

#include <memory>
#include <optional>
#include <vector>

namespace pellora {

struct BatchResults {
    bool Ran = false;  // false: the batch failed, as the request's MSSQL describes
    std::vector<Resultset> Results;
    std::shared_ptr<OutputDocument> Document;  // of a document format
    // The results attachment, written as the rows arrived, when nothing
    // needed its text whole; its results' Output is empty.
    std::unique_ptr<AttachmentStream> Stream;
    // The stylesheet of a streamed HTML attachment could not be read: the
    // failure "Attch HTML,CSS" raises when the attachment has text.
    std::optional<PelloraError> StyleFailure;
    // What the request may still render: the grids have drawn on it, the
    // composition checks the body and attachment text against it.
    std::shared_ptr<OutputBudget> Budget;
};

// "Process Tokens", "Timeout, Width" and "Exec SQL".
BatchResults RunBatch(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      RequestTrail& trail);

}  // namespace pellora
