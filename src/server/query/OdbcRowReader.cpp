/*
 * Turns the rows of an executed ODBC statement into cells of a RowSet: UTF-8 text for most kinds,
 * raw bytes for binary ones. The constructor plans which columns get a buffer, then binds them and
 * settles the block size. ReadRow walks the current block, has FetchBlock load another once it is
 * used up, and sends each cell down the bound or the unbound path; a bound cell that came back cut
 * crosses over to the unbound one. The driver writes straight into rowsFetched_, rowStatus_ and
 * the column buffers, so these must keep their addresses until the destructor withdraws them.
 */
#include "server/query/OdbcRowReader.h"

#include "common/TextEncoding.h"
#include "server/query/ClientFailure.h"
#include "server/query/LibOdbc.h"

#include <sqlext.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

namespace pellora {
namespace {

// Counted in UTF-16 units; ReadText adds one more for the terminator that ODBC writes after each
// chunk of text.
constexpr std::size_t kTextChunkUnits = 16 * 1024;
constexpr std::size_t kBinaryChunkBytes = 64 * 1024;
// The offset a row set keeps for every cell.
constexpr std::int64_t kCellOverhead = 8;

// Bound buffers of one block, all columns together, and the rows of a block.
constexpr std::size_t kBlockBufferBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxRowsPerBlock = 512;
// Text of at most this many characters is bound with room for every
// character to take a surrogate pair, so it always fits.
constexpr std::int64_t kMaxShortTextCharacters = 4000;
constexpr std::int64_t kMaxBoundBinaryBytes = 8000;
// Long text and images whose declared size is at most this are bound too,
// where the driver lets a longer value be read again whole.
constexpr std::int64_t kMaxBoundLongSize = 8192;
// Room for the text form of numbers, dates and identifiers.
constexpr std::int64_t kShortFormUnits = 64;

// Relies on SQLWCHAR being a 16-bit unit, as unixODBC has it by default.
SQLWCHAR* Wide(char16_t* text) { return reinterpret_cast<SQLWCHAR*>(text); }

bool Has(SQLUINTEGER bits, SQLUINTEGER bit) { return (bits & bit) == bit; }

}  // namespace

// The buffer of one bound column: `CellBytes` for each row of the block.
struct OdbcRowReader::Binding {
    bool Binary = false;
    // For text this includes the two bytes of the terminator. Zero during planning means that the
    // column is not bound.
    SQLLEN CellBytes = 0;
    std::unique_ptr<char16_t[]> Data;  // char16_t keeps text cells aligned
    // The driver's word on each row's cell: its full length in bytes, SQL_NULL_DATA or
    // SQL_NO_TOTAL.
    std::unique_ptr<SQLLEN[]> Indicators;

    // Rows lie CellBytes apart, so with cells of 128 bytes row 3 starts at byte 384.
    const char* Cell(std::size_t row) const {
        return reinterpret_cast<const char*>(Data.get()) + row * static_cast<std::size_t>(CellBytes);
    }
};

// The columns are kept by reference and must outlive the reader. Planning comes first because Bind
// needs the cell sizes and the wished number of rows.
OdbcRowReader::OdbcRowReader(SQLHSTMT statement, const std::vector<Column>& columns, SQLUINTEGER getDataExtensions,
                             OdbcCheck check)
    : statement_(statement), columns_(columns), check_(std::move(check)) {
    PlanBindings(getDataExtensions);
    Bind();
}

// The statement must still be allocated here: it holds raw pointers into this object, which have
// to go before the members are freed.
OdbcRowReader::~OdbcRowReader() {
    if (!bound_) return;
    // The next result set of the statement starts unbound and a row at a time.
    Odbc().SQLFreeStmt(statement_, SQL_UNBIND);
    Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
    Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
}

std::size_t OdbcRowReader::BoundColumns() const {
    return static_cast<std::size_t>(std::count_if(bindings_.begin(), bindings_.end(),
                                                  [](const auto& binding) { return binding != nullptr; }));
}

void OdbcRowReader::PlanBindings(SQLUINTEGER extensions) {
    // Reading a cut cell again means SQLGetData on a bound column of a block.
    canReadCutCells_ = Has(extensions, SQL_GD_BOUND) && Has(extensions, SQL_GD_BLOCK) &&
                       Has(extensions, SQL_GD_ANY_COLUMN);
    std::size_t rowBytes = 0;
    bool unboundSeen = false;
    for (const Column& column : columns_) {
        const std::int64_t size = column.DefinedSize;
        auto binding = std::make_unique<Binding>();
        binding->Binary = IsBinaryKind(column.Kind);
        switch (column.Kind) {
            case ColumnKind::Text:
                // A size of 50 gives (2 * 50 + 1) * 2 = 202 bytes: 100 units for 50 surrogate
                // pairs and one for the terminator. An unknown or larger size leaves CellBytes at
                // zero.
                if (size > 0 && size <= kMaxShortTextCharacters) binding->CellBytes = static_cast<SQLLEN>((2 * size + 1) * 2);
                break;
            case ColumnKind::LongText:
                // Room for one unit per character only, so text with surrogate pairs may come back
                // cut; hence the condition that a cut cell can be read again.
                if (canReadCutCells_ && size > 0 && size <= kMaxBoundLongSize) {
                    binding->CellBytes = static_cast<SQLLEN>((size + 1) * 2);
                }
                break;
            case ColumnKind::Binary:
                if (size > 0 && size <= kMaxBoundBinaryBytes) binding->CellBytes = static_cast<SQLLEN>(size);
                break;
            case ColumnKind::LongBinary:
                if (canReadCutCells_ && size > 0 && size <= kMaxBoundLongSize) {
                    binding->CellBytes = static_cast<SQLLEN>(size);
                }
                break;
            // A size of 38 gives (38 + 64) * 2 = 204 bytes. Unlike for text, a size of zero is
            // accepted, as the fixed room remains.
            case ColumnKind::Decimal:
                // Digits, sign, point and exponent.
                if (size >= 0 && size <= 1000) binding->CellBytes = static_cast<SQLLEN>((size + kShortFormUnits) * 2);
                break;
            case ColumnKind::Integer:
            case ColumnKind::Float:
            case ColumnKind::Boolean:
            case ColumnKind::Date:
            case ColumnKind::Time:
            case ColumnKind::DateTime:
            case ColumnKind::Guid: binding->CellBytes = static_cast<SQLLEN>(kShortFormUnits * 2); break;
            case ColumnKind::Other: break;
        }
        // Without SQL_GD_ANY_COLUMN, SQLGetData reaches only columns after the last bound one.
        if (binding->CellBytes == 0 || (unboundSeen && !Has(extensions, SQL_GD_ANY_COLUMN))) {
            // On a driver without SQL_GD_ANY_COLUMN one unbound column leaves all later ones
            // unbound too: of an integer, an unsized text and another integer, only the first is
            // bound.
            unboundSeen = true;
            bindings_.push_back(nullptr);
            continue;
        }
        rowBytes += static_cast<std::size_t>(binding->CellBytes) + sizeof(SQLLEN);
        bindings_.push_back(std::move(binding));
    }
    // The test for zero also guards the division below. An unbound column in a block of several
    // rows would need SQLGetData to work inside blocks.
    if (rowBytes == 0 || (unboundSeen && !Has(extensions, SQL_GD_BLOCK))) {
        rowsPerBlock_ = 1;
    } else {
        // Ten text columns of 4000 characters take 10 * (16002 + 8) = 160100 bytes a row with an
        // 8-byte SQLLEN, so a block has 13 rows. A row wider than the whole budget divides to 0
        // and is raised to 1.
        rowsPerBlock_ = std::clamp<std::size_t>(kBlockBufferBytes / rowBytes, 1, kMaxRowsPerBlock);
    }
}

// The order matters: the block size may shrink twice here, and the buffers are allocated only once
// it is final.
void OdbcRowReader::Bind() {
    if (BoundColumns() == 0) return;
    bound_ = true;
    // Column-wise binding is the default; a driver that does not take the
    // attribute has it already.
    Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQLULEN{SQL_BIND_BY_COLUMN}), 0);
    // Sized for the largest block before the driver gets its address, and not resized later, since
    // a reallocation would leave the driver writing to freed memory.
    rowStatus_.assign(rowsPerBlock_, SQL_ROW_SUCCESS);
    // Without a count of the rows fetched and their states, one row at a time.
    countedByDriver_ = SQL_SUCCEEDED(Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROWS_FETCHED_PTR, &rowsFetched_, 0)) &&
                       SQL_SUCCEEDED(Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROW_STATUS_PTR, rowStatus_.data(), 0));
    if (!countedByDriver_) rowsPerBlock_ = 1;
    if (rowsPerBlock_ > 1) {
        const SQLRETURN rc = Odbc().SQLSetStmtAttr(statement_, SQL_ATTR_ROW_ARRAY_SIZE,
                                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rowsPerBlock_)), 0);
        // A driver may settle on fewer rows (01S02) or refuse blocks.
        SQLULEN granted = 1;
        // The size is read back, not assumed: 512 asked and 100 granted gives 100, and an answer
        // outside 1 to 512 is brought into that range.
        if (SQL_SUCCEEDED(rc) &&
            SQL_SUCCEEDED(Odbc().SQLGetStmtAttr(statement_, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr)))
            rowsPerBlock_ = std::clamp<std::size_t>(granted, 1, rowsPerBlock_);
        else
            rowsPerBlock_ = 1;
    }
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        Binding* binding = bindings_[i].get();
        if (!binding) continue;
        const std::size_t bytes = rowsPerBlock_ * static_cast<std::size_t>(binding->CellBytes);
        // The extra unit covers an odd byte count: 3 rows of 5 bytes are 15 bytes, and 15 / 2 + 1
        // = 8 units hold 16.
        binding->Data = std::make_unique_for_overwrite<char16_t[]>(bytes / sizeof(char16_t) + 1);
        binding->Indicators = std::make_unique_for_overwrite<SQLLEN[]>(rowsPerBlock_);
        // ODBC numbers columns from 1. Asking for SQL_C_WCHAR makes the driver convert numbers and
        // dates to text as well.
        check_(Odbc().SQLBindCol(statement_, static_cast<SQLUSMALLINT>(i + 1), binding->Binary ? SQL_C_BINARY : SQL_C_WCHAR,
                          binding->Data.get(), binding->CellBytes, binding->Indicators.get()),
               "Fetch");
    }
}

bool OdbcRowReader::FetchBlock() {
    const SQLRETURN rc = Odbc().SQLFetch(statement_);
    // The normal end of the rows, so it is taken out before check_ sees the code.
    if (rc == SQL_NO_DATA) {
        finished_ = true;
        return false;
    }
    check_(rc, "Fetch");
    // Without the driver's count the block size is 1, so a successful fetch means exactly one row.
    if (!countedByDriver_) {
        rowsFetched_ = 1;
        if (bound_) rowStatus_[0] = SQL_ROW_SUCCESS;
    }
    position_ = 0;
    // Row 3 of the last block is not row 3 of this one; a kept value would make
    // PositionOnCurrentRow skip a move it needs.
    positioned_ = SIZE_MAX;
    if (rowsFetched_ == 0) {
        finished_ = true;
        return false;
    }
    return true;
}

bool OdbcRowReader::ReadRow(RowSet& target, ResultBudget& budget) {
    for (;;) {
        if (finished_) return false;
        if (position_ >= rowsFetched_ && !FetchBlock()) return false;
        if (!bound_) break;
        const SQLUSMALLINT status = rowStatus_[position_];
        // A block with some failed rows can still pass FetchBlock's check as
        // SQL_SUCCESS_WITH_INFO. The failure is raised when its row is reached, after the good
        // rows before it were appended.
        if (status == SQL_ROW_ERROR) check_(SQL_ERROR, "Fetch");
        if (status != SQL_ROW_NOROW) break;
        ++position_;
    }
    // Ascending order also suits drivers whose SQLGetData cannot go back to an earlier column.
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        if (const Binding* binding = bindings_[column].get())
            ReadBoundCell(*binding, column, target, budget);
        else
            ReadUnboundCell(column, target, budget);
        budget.Charge(kCellOverhead);
    }
    target.EndRow();
    ++position_;
    return true;
}

void OdbcRowReader::ReadBoundCell(const Binding& binding, std::size_t column, RowSet& target,
                                  ResultBudget& budget) {
    const SQLLEN indicator = binding.Indicators[position_];
    // Tested first because SQL_NULL_DATA is negative and would pass for a cut cell below.
    if (indicator == SQL_NULL_DATA) return target.AppendNull();
    // Text needs room for its terminator as well.
    const SQLLEN room = binding.Binary ? binding.CellBytes : binding.CellBytes - 2;
    // The indicator tells the full length even when the cell was cut. With 202 bytes bound, room
    // is 200: a length of 200 fits, 202 does not.
    if (indicator == SQL_NO_TOTAL || indicator > room || indicator < 0) {
        if (!canReadCutCells_) RaiseCutValue(column);
        return ReadUnboundCell(column, target, budget);
    }
    const char* cell = binding.Cell(position_);
    const auto bytes = static_cast<std::size_t>(indicator);
    if (binding.Binary) {
        budget.Charge(static_cast<std::int64_t>(bytes));
        return target.AppendValue(std::string_view(cell, bytes));
    }
    // Text is charged after conversion, when its UTF-8 size is known; binary data is charged
    // before it is copied.
    value_.clear();
    AppendUtf16AsUtf8(value_, std::u16string_view(reinterpret_cast<const char16_t*>(cell), bytes / 2));
    budget.Charge(static_cast<std::int64_t>(value_.size()));
    target.AppendValue(value_);
}

void OdbcRowReader::ReadUnboundCell(std::size_t column, RowSet& target, ResultBudget& budget) {
    PositionOnCurrentRow();
    const auto number = static_cast<SQLUSMALLINT>(column + 1);
    const bool isNull = IsBinaryKind(columns_[column].Kind) ? ReadBinary(number, value_, budget)
                                                            : ReadText(number, value_, budget);
    if (isNull)
        target.AppendNull();
    else
        target.AppendValue(value_);
}

// SQLGetData in a block reads the row SQLSetPos moved to.
void OdbcRowReader::PositionOnCurrentRow() {
    // A block of one row needs no move, as the fetch already stands on it. Several unbound cells
    // of one row share a single move.
    if (rowsPerBlock_ == 1 || positioned_ == position_) return;
    check_(Odbc().SQLSetPos(statement_, static_cast<SQLSETPOSIROW>(position_ + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE),
           "Fetch");
    positioned_ = position_;
}

// Reads a text cell chunk by chunk; true for NULL.
bool OdbcRowReader::ReadText(SQLUSMALLINT number, std::string& value, ResultBudget& budget) {
    value.clear();
    if (textChunk_.empty()) textChunk_.assign(kTextChunkUnits + 1, u'\0');
    pending_.clear();
    const auto bufferBytes = static_cast<SQLLEN>(textChunk_.size() * sizeof(char16_t));
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = Odbc().SQLGetData(statement_, number, SQL_C_WCHAR, Wide(textChunk_.data()), bufferBytes, &indicator);
        if (rc == SQL_NO_DATA) break;
        check_(rc, "Fetch");
        if (indicator == SQL_NULL_DATA) return true;
        // SQL_SUCCESS means the rest of the value fitted; a cut chunk comes with
        // SQL_SUCCESS_WITH_INFO and asks for another round.
        const bool last = rc == SQL_SUCCESS;
        std::size_t units = kTextChunkUnits;
        // The indicator is what was left before this call, not what was written. For 20000 units
        // the first call reports 40000 bytes and 16384 units are taken; the second reports 7232
        // bytes, the last 3616 units.
        if (indicator != SQL_NO_TOTAL && indicator / 2 < static_cast<SQLLEN>(kTextChunkUnits))
            units = static_cast<std::size_t>(indicator / 2);
        pending_.append(textChunk_, 0, units);
        // A surrogate pair split between two chunks is joined before converting.
        std::size_t keep = 0;
        // If a chunk ends in D83D and the next begins with DE00, D83D waits in pending_ and both
        // are converted together into one four-byte character.
        if (!last && !pending_.empty() && pending_.back() >= 0xD800 && pending_.back() <= 0xDBFF) keep = 1;
        const std::size_t before = value.size();
        AppendUtf16AsUtf8(value, std::u16string_view(pending_).substr(0, pending_.size() - keep));
        budget.Charge(static_cast<std::int64_t>(value.size() - before));
        pending_.erase(0, pending_.size() - keep);
        if (last) break;
    }
    // A high surrogate is still held here only if SQL_NO_DATA ended the loop.
    if (!pending_.empty()) AppendUtf16AsUtf8(value, pending_);
    return false;
}

// Works as ReadText does, but binary chunks have no terminator, so the whole buffer carries data:
// 100000 bytes arrive as 65536 and 34464. True for NULL.
bool OdbcRowReader::ReadBinary(SQLUSMALLINT number, std::string& value, ResultBudget& budget) {
    value.clear();
    if (binaryChunk_.empty()) binaryChunk_.assign(kBinaryChunkBytes, '\0');
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = Odbc().SQLGetData(statement_, number, SQL_C_BINARY, binaryChunk_.data(),
                                        static_cast<SQLLEN>(binaryChunk_.size()), &indicator);
        if (rc == SQL_NO_DATA) break;
        check_(rc, "Fetch");
        if (indicator == SQL_NULL_DATA) return true;
        std::size_t bytes = binaryChunk_.size();
        if (indicator != SQL_NO_TOTAL && indicator < static_cast<SQLLEN>(binaryChunk_.size()))
            bytes = static_cast<std::size_t>(indicator);
        budget.Charge(static_cast<std::int64_t>(bytes));
        value.append(binaryChunk_, 0, bytes);
        if (rc == SQL_SUCCESS) break;
    }
    return false;
}

// Fails the fetch rather than hand on a shortened value. 01004 is ODBC's state for data truncated
// on the right; the native code is 0 because the reader itself raises this.
void OdbcRowReader::RaiseCutValue(std::size_t column) const {
    RaiseClientFailure({{"The ODBC driver returned a value of column " + columns_[column].Name +
                             " longer than the size it declared for the column, and cannot give it whole.",
                         0, "01004"}},
                       "Fetch");
}

}  // namespace pellora
