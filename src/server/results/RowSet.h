// A result's rows held on the client: column definitions, then every row,
// fetched once and read as often as the grids need. Values live in blocks
// that are filled one after the other and never moved, with one 8-byte entry
// per cell, so a large result costs little more than its values and growing
// it never copies what it already holds.
#pragma once

#include "common/LargeBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The families of column types that formatting tells apart.
enum class ColumnKind {
    Text,
    LongText,
    Integer,
    Decimal,
    Float,
    Boolean,
    Date,
    Time,
    DateTime,
    Guid,
    Binary,      // fixed or varying length
    LongBinary,  // image, bytea without a length, blobs
    Other,
};

bool IsBinaryKind(ColumnKind kind);

struct Column {
    std::string Name;
    ColumnKind Kind = ColumnKind::Text;
    int DataType = 0;              // the client's own type code (ODBC SQL type, or SQLite's)
    std::int64_t DefinedSize = 0;  // characters or bytes; 0 when unknown
    int Precision = 0;
    int Scale = 0;
    std::uint32_t Flags = 0;       // ColumnFlag bits
};

enum ColumnFlag : std::uint32_t {
    kColumnNullable = 1u << 0,
    kColumnFixedLength = 1u << 1,
    kColumnLong = 1u << 2,
};

// One cell: NULL, or its text form (UTF-8) or, for binary columns, its bytes.
struct Cell {
    bool IsNull = true;
    std::string_view Value;
};

class RowSet {
public:
    // Building: columns first, then rows value by value.
    void AddColumn(Column column);
    void AppendValue(std::string_view value);
    void AppendNull();
    // Ends the row under construction; every column must have had its value.
    void EndRow();
    // Moves every row of `source`, which has as many columns, after this
    // set's rows; `source` is left without rows.
    void TakeRowsFrom(RowSet& source);

    const std::vector<Column>& Columns() const { return columns_; }
    std::size_t ColumnCount() const { return columns_.size(); }
    std::size_t RowCount() const { return rowCount_; }
    // Index of the column named exactly `name`.
    std::optional<std::size_t> FindColumn(std::string_view name) const;

    Cell At(std::size_t row, std::size_t column) const;

    // The cursor of a client-side row set: start and end tests, first and next.
    void MoveFirst() { current_ = 0; }
    void MoveNext() { if (current_ < rowCount_) ++current_; }
    bool IsEOF() const { return current_ >= rowCount_; }
    bool IsBOF() const { return rowCount_ == 0; }
    std::size_t CurrentRow() const { return current_; }
    Cell Current(std::size_t column) const { return At(current_, column); }

    // Bytes held for cells: values plus offsets.
    std::size_t MemoryBytes() const;
    // Bytes of the values alone.
    std::size_t ValueBytes() const;

private:
    // A cell's entry: the NULL bit, the block its value ends in, and the end
    // offset in that block. A value starts where the previous cell ended when
    // both lie in the same block, else at the start of its block.
    static constexpr std::uint64_t kNullBit = 1ULL << 63;
    static constexpr int kBlockShift = 40;
    static constexpr std::uint64_t kOffsetMask = (1ULL << kBlockShift) - 1;
    // 2 MiB of entries per chunk; the first chunk grows up to that size.
    static constexpr std::size_t kEntriesPerChunk = std::size_t{1} << 18;

    struct EntryChunk {
        LargeBuffer Data;
        std::size_t Capacity = 0;
        std::uint64_t* Entries() const { return reinterpret_cast<std::uint64_t*>(Data.get()); }
    };

    struct Block {
        LargeBuffer Data;
        std::size_t Size = 0;
        std::size_t Capacity = 0;
    };

    char* RoomFor(std::size_t bytes);
    void AppendEntry(std::uint64_t entry);
    std::uint64_t Entry(std::size_t index) const {
        return entries_[index / kEntriesPerChunk].Entries()[index % kEntriesPerChunk];
    }
    std::uint64_t EndOfLastBlock() const;

    std::vector<Column> columns_;
    std::vector<Block> blocks_;
    std::vector<EntryChunk> entries_;
    std::size_t cellCount_ = 0;
    std::size_t rowCount_ = 0;
    std::size_t current_ = 0;
};

}  // namespace pellora
