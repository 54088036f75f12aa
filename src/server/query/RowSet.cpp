/*
 * Stores a result's values as one run of bytes, with an end offset per cell in row order and a
 * flag bit in the offset for null. Columns come first, then each row appends one value or null per
 * column and closes with EndRow, which the lookup arithmetic in At relies on.
 */
#include "server/query/RowSet.h"

#include <stdexcept>

namespace pellora {

bool IsBinaryKind(ColumnKind kind) { return kind == ColumnKind::Binary || kind == ColumnKind::LongBinary; }

void RowSet::AddColumn(Column column) {
    if (!ends_.empty()) throw std::logic_error("columns are added before the first row");
    columns_.push_back(std::move(column));
}

void RowSet::AppendValue(std::string_view value) {
    arena_.append(value);
    ends_.push_back(arena_.size());
}

void RowSet::AppendNull() { ends_.push_back(arena_.size() | kNullBit); }

void RowSet::EndRow() {
    if (ends_.size() != (rowCount_ + 1) * columns_.size())
        throw std::logic_error("a row must have one value for every column");
    ++rowCount_;
}

std::optional<std::size_t> RowSet::FindColumn(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].Name == name) return i;
    return std::nullopt;
}

Cell RowSet::At(std::size_t row, std::size_t column) const {
    if (row >= rowCount_ || column >= columns_.size()) throw std::out_of_range("no such cell");
    const std::size_t index = row * columns_.size() + column;
    const std::uint64_t end = ends_[index];
    if (end & kNullBit) return {};
    // A cell begins where the previous one ends, and the mask is needed because that one may be
    // null. After "ab", null, "c" the offsets are 2, 2 with the flag, 3, so "c" spans 2 to 3.
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1] & ~kNullBit;
    return {false, std::string_view(arena_).substr(begin, end - begin)};
}

std::size_t RowSet::MemoryBytes() const { return arena_.capacity() + ends_.capacity() * sizeof(std::uint64_t); }

}  // namespace pellora
