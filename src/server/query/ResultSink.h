// Where the results of a batch go as they arrive. The query layer runs the
// batch and hands each result to a sink; what a result becomes (a grid, a
// document, rows kept for a merge) is the sink's business, so the query layer
// never knows an output format.
#pragma once

#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellora {

// What the batch says of one of its results.
struct ResultHeader {
    std::int32_t Index = 1;          // 1 for the batch's first result
    std::int32_t RowsAffected = -1;  // -1 when the server reported none
    const MetaDataRow* MetaData = nullptr;  // the statement's meta data comment, if any
};

// The rows of one result, read once from front to back. Columns carry unique
// names (an empty name becomes Col; a taken one gets 1, 2, ... 999).
class ResultRows {
public:
    virtual ~ResultRows() = default;
    virtual const std::vector<Column>& Columns() const = 0;
    // Every row not read yet, in a row set positioned on its first row.
    virtual std::shared_ptr<RowSet> TakeAll() = 0;
    // The next rows (at most `rowLimit`, fewer past `byteHint` bytes of values)
    // in a fresh row set with these columns; none once every row is read.
    virtual std::unique_ptr<RowSet> NextBlock(std::size_t rowLimit, std::size_t byteHint) = 0;
    // Rows handed out so far.
    virtual std::size_t RowsRead() const = 0;
};

class ResultSink {
public:
    virtual ~ResultSink() = default;
    // Before anything reaches the database.
    virtual void BeginBatch() {}
    // One result in batch order; `rows` is null for a statement without a row
    // set. Rows the sink leaves unread are read and dropped after it returns.
    virtual void AddResult(const ResultHeader& header, ResultRows* rows) = 0;
    // After the last result of a batch that ran to its end.
    virtual void EndBatch() {}
    // A failure reported as a result of its own (the EchoError option).
    virtual void AddEcho(const std::string& text) = 0;
};

}  // namespace pellora
