// One result of a batch as the pipeline sees it: its counts, its formatted
// output (in memory, or spooled when a body grid grew large) and, where kept,
// its rows on the client.
#pragma once

#include "common/SpooledText.h"
#include "server/results/RowSet.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pellora {

struct Resultset {
    std::int32_t RowsAffected = 0;  // -1 when the server reported none
    std::int32_t RecordCount = 0;   // -1 when the result has no row set
    std::string Output;
    std::shared_ptr<RowSet> Records;
    // A body grid past SpooledText's limit, in place of Output (then empty).
    std::shared_ptr<const SpooledText> Spooled;

    // RowsAffected, or RecordCount when no count was reported.
    std::int32_t Rows() const { return RowsAffected != -1 ? RowsAffected : RecordCount; }
};

}  // namespace pellora
