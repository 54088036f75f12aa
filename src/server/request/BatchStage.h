// The second stage of a request: its batch run against the calling database
// and every result rendered in the grid format (text, HTML or one document).
#pragma once

#include "common/InstallFolder.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/results/OutputDocument.h"
#include "server/results/Resultset.h"
#include "server/settings/INIFile.h"

#include <memory>
#include <vector>

namespace pellora {

struct BatchResults {
    bool Ran = false;  // false: the batch failed, as the request's MSSQL describes
    std::vector<Resultset> Results;
    std::shared_ptr<OutputDocument> Document;  // of a document format
};

// "Process Tokens", "Timeout, Width" and "Exec SQL".
BatchResults RunBatch(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      RequestTrail& trail);

}  // namespace pellora
