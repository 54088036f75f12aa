// Reads the rows of one ODBC result set at the driver's pace: every column
// whose values fit a bounded buffer is bound and fetched a block of rows at a
// time; the others (long text, images, types without a text size) are read
// cell by cell with SQLGetData. A bound cell that comes back cut (a driver
// that under-reports a size) is read again whole where the driver allows it.
#pragma once

#include "server/query/SqlClient.h"

#include <sql.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellora {

// Raises the statement's diagnostics when `rc` is a failure.
using OdbcCheck = std::function<void(SQLRETURN rc, const char* operation)>;

class OdbcRowReader {
public:
    // `getDataExtensions`: the driver's SQL_GETDATA_EXTENSIONS bits.
    OdbcRowReader(SQLHSTMT statement, const std::vector<Column>& columns, SQLUINTEGER getDataExtensions,
                  OdbcCheck check);
    ~OdbcRowReader();
    OdbcRowReader(const OdbcRowReader&) = delete;
    OdbcRowReader& operator=(const OdbcRowReader&) = delete;

    // Appends the next row to `target`; false after the last row.
    bool ReadRow(RowSet& target, ResultBudget& budget);

private:
    struct Binding;

    std::size_t BoundColumns() const;
    void PlanBindings(SQLUINTEGER getDataExtensions);
    void Bind();
    bool FetchBlock();
    void ReadBoundCell(const Binding& binding, std::size_t column, RowSet& target, ResultBudget& budget);
    void ReadUnboundCell(std::size_t column, RowSet& target, ResultBudget& budget);
    void PositionOnCurrentRow();
    bool ReadText(SQLUSMALLINT number, std::string& value, ResultBudget& budget);
    bool ReadBinary(SQLUSMALLINT number, std::string& value, ResultBudget& budget);
    [[noreturn]] void RaiseCutValue(std::size_t column) const;

    SQLHSTMT statement_;
    const std::vector<Column>& columns_;
    OdbcCheck check_;
    std::vector<std::unique_ptr<Binding>> bindings_;  // by column; null when read by SQLGetData
    bool canReadCutCells_ = false;
    std::size_t rowsPerBlock_ = 1;
    SQLULEN rowsFetched_ = 0;
    std::vector<SQLUSMALLINT> rowStatus_;
    std::size_t position_ = 0;  // next row of the block
    std::size_t positioned_ = SIZE_MAX;  // the row SQLSetPos last moved to
    bool finished_ = false;
    bool bound_ = false;
    bool countedByDriver_ = false;  // rowsFetched_ and rowStatus_ set by each fetch
    // Reused for every cell: no allocation per value once warm.
    std::string value_;
    std::u16string pending_;
    std::u16string textChunk_;
    std::string binaryChunk_;
};

}  // namespace pellora
