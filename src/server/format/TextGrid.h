// Plain-text rendering of one result: fixed-width columns with a header and a
// dashed underline, as a console query tool prints them, or separated values
// with every field in double quotes when a separator is given.
#pragma once

#include "server/format/OutputBudget.h"
#include "server/format/RowSpool.h"
#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Lines end in CR LF, with none after the last. Width > 0 cuts the header,
// underline and data lines (never title, comments or footnote) to that many
// characters. `meta` may be null; so may `budget`, which counts the text as
// it grows and stops the grid at its limit.
std::string GetTextGrid(RowSet& rows, bool noHeader, int width, const std::string& separator,
                        const MetaDataRow* meta, OutputBudget* budget = nullptr);

// The separated-values grid written block by block as rows arrive: the same
// text as GetTextGrid gives for all the rows at once, in pieces. `columns`,
// `separator` and `meta` must outlive the stream; the separator must not be empty.
class SeparatedGridStream {
public:
    SeparatedGridStream(const std::vector<Column>& columns, bool noHeader, int width, const std::string& separator,
                        const MetaDataRow* meta, OutputBudget* budget = nullptr);
    ~SeparatedGridStream();
    SeparatedGridStream(const SeparatedGridStream&) = delete;
    SeparatedGridStream& operator=(const SeparatedGridStream&) = delete;

    // The text of the next rows (with the heading before the first).
    std::string Append(const RowSet& rows);
    // The text after the last rows.
    std::string Finish();

private:
    class Writer;
    std::unique_ptr<Writer> writer_;
    bool started_ = false;
};

// The fixed-width grid of rows that arrive block by block: the same text as
// GetTextGrid gives for all the rows at once. Every column is measured before
// the first line, so each block is measured as it arrives and kept in
// `spool` (which holds a large result in a file, not in memory); Write then
// renders the grid from the spool. `columns` and `meta` must outlive the grid.
class FixedWidthGrid {
public:
    FixedWidthGrid(const std::vector<Column>& columns, bool noHeader, int width, const MetaDataRow* meta,
                   OutputBudget* budget, RowSpool& spool);
    ~FixedWidthGrid();
    FixedWidthGrid(const FixedWidthGrid&) = delete;
    FixedWidthGrid& operator=(const FixedWidthGrid&) = delete;

    // Measures the rows of `block` and hands them to the spool.
    void Add(RowSet& block);
    // After the last block: the grid, piece by piece, read back from the
    // spool a block at a time; nothing when no row was added.
    void Write(const std::function<void(std::string_view)>& put);

private:
    class Writer;
    std::unique_ptr<Writer> writer_;
    RowSpool& spool_;
};

}  // namespace pellora
