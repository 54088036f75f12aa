/*
 * Stores cells as packed value bytes in blocks, plus one entry per cell that records where its
 * value ends; At works out the start from the entry before. Appending writes the bytes first and
 * the entry second, because the entry is read off the last block's fill level. Columns come first,
 * then a value or NULL for each column, then EndRow, which makes the row readable through At.
 * Returned cells are views into the blocks, not copies.
 */
#include "server/results/RowSet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pellora {
namespace {

// Small results stay small; large ones grow in blocks of a few MiB, whose
// untouched tail is never made resident.
constexpr std::size_t kFirstBlockBytes = 4096;
constexpr std::size_t kLargestBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kFirstEntryChunk = 512;

}  // namespace

bool IsBinaryKind(ColumnKind kind) { return kind == ColumnKind::Binary || kind == ColumnKind::LongBinary; }

void RowSet::AddColumn(Column column) {
    // Cells are found at row * column count + column, so a column added later would change what
    // every stored index means.
    if (cellCount_ != 0) throw std::logic_error("columns are added before the first row");
    columns_.push_back(std::move(column));
}

char* RowSet::RoomFor(std::size_t bytes) {
    // A value is never split: when the last block lacks room, its tail stays unused and a new
    // block begins.
    if (blocks_.empty() || blocks_.back().Capacity - blocks_.back().Size < bytes) {
        const std::size_t grown = blocks_.empty() ? kFirstBlockBytes
                                                  : std::min(blocks_.back().Capacity * 2, kLargestBlockBytes);
        const std::size_t capacity = std::max(grown, bytes);
        // An entry has 63 - 40 = 23 bits for the block index, below the NULL bit, so the index
        // must stay under 2^23.
        if (blocks_.size() >= (std::size_t{1} << (63 - kBlockShift)))
            throw std::length_error("row set too large");
        blocks_.push_back({AllocateLargeBuffer(capacity), 0, capacity});
    }
    Block& block = blocks_.back();
    return block.Data.get() + block.Size;
}

std::uint64_t RowSet::EndOfLastBlock() const {
    // With no block yet, 0 reads as offset 0 of block 0, which suits leading NULL or empty cells.
    if (blocks_.empty()) return 0;
    return (static_cast<std::uint64_t>(blocks_.size() - 1) << kBlockShift) | blocks_.back().Size;
}

void RowSet::AppendEntry(std::uint64_t entry) {
    const std::size_t chunk = cellCount_ / kEntriesPerChunk;
    const std::size_t slot = cellCount_ % kEntriesPerChunk;
    if (chunk == entries_.size()) {
        const std::size_t capacity = chunk == 0 ? kFirstEntryChunk : kEntriesPerChunk;
        entries_.push_back({AllocateLargeBuffer(capacity * sizeof(std::uint64_t)), capacity});
    } else if (slot == entries_[chunk].Capacity) {
        // Only the first chunk grows, so small results stay small.
        EntryChunk& grown = entries_[chunk];
        // Cell 512 finds the first chunk full and doubles it to 1024 entries; later chunks start
        // at full size and never get here.
        const std::size_t capacity = std::min(grown.Capacity * 2, kEntriesPerChunk);
        LargeBuffer data = AllocateLargeBuffer(capacity * sizeof(std::uint64_t));
        std::memcpy(data.get(), grown.Data.get(), slot * sizeof(std::uint64_t));
        grown = {std::move(data), capacity};
    }
    entries_[chunk].Entries()[slot] = entry;
    ++cellCount_;
}

void RowSet::AppendValue(std::string_view value) {
    if (!value.empty()) {
        std::memcpy(RoomFor(value.size()), value.data(), value.size());
        blocks_.back().Size += value.size();
    }
    AppendEntry(EndOfLastBlock());
}

// A NULL repeats the running end, so the next value still finds its start: "abc", NULL, "de" store
// the offsets 3, 3 and 5.
void RowSet::AppendNull() { AppendEntry(EndOfLastBlock() | kNullBit); }

void RowSet::EndRow() {
    if (cellCount_ != (rowCount_ + 1) * columns_.size())
        throw std::logic_error("a row must have one value for every column");
    ++rowCount_;
}

void RowSet::TakeRowsFrom(RowSet& source) {
    if (source.columns_.size() != columns_.size()) throw std::logic_error("row sets differ in their columns");
    if (cellCount_ != rowCount_ * columns_.size() || source.cellCount_ != source.rowCount_ * columns_.size())
        throw std::logic_error("a row is under construction");
    if (cellCount_ == 0) {
        blocks_ = std::move(source.blocks_);
        entries_ = std::move(source.entries_);
        cellCount_ = source.cellCount_;
        rowCount_ = source.rowCount_;
    } else {
        // Entries name their block, so the moved ones shift past ours.
        const std::uint64_t shift = static_cast<std::uint64_t>(blocks_.size()) << kBlockShift;
        // The sum changes only the block field: with 3 blocks here, a source entry for block 1
        // comes to name block 4, its offset and NULL bit kept. The shift is taken before the
        // source's blocks are appended below.
        for (std::size_t i = 0; i < source.cellCount_; ++i) AppendEntry(source.Entry(i) + shift);
        rowCount_ += source.rowCount_;
        for (Block& block : source.blocks_) blocks_.push_back(std::move(block));
        // A later value must not land in a block it does not end.
        if (!blocks_.empty()) blocks_.back().Capacity = blocks_.back().Size;
    }
    source.blocks_.clear();
    source.entries_.clear();
    source.cellCount_ = 0;
    source.rowCount_ = 0;
    source.current_ = 0;
}

std::optional<std::size_t> RowSet::FindColumn(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].Name == name) return i;
    return std::nullopt;
}

Cell RowSet::At(std::size_t row, std::size_t column) const {
    if (row >= rowCount_ || column >= columns_.size()) throw std::out_of_range("no such cell");
    const std::size_t index = row * columns_.size() + column;
    const std::uint64_t entry = Entry(index);
    if (entry & kNullBit) return {};
    const std::uint64_t end = entry & kOffsetMask;
    const std::uint64_t block = (entry & ~kNullBit) >> kBlockShift;
    std::uint64_t begin = 0;
    if (index > 0) {
        const std::uint64_t previous = Entry(index - 1) & ~kNullBit;
        if ((previous >> kBlockShift) == block) begin = previous & kOffsetMask;
    }
    // An empty value may name a block that was never allocated, as when only empty texts were
    // stored, so blocks_ is not indexed for it.
    if (begin == end) return {false, std::string_view()};
    return {false, std::string_view(blocks_[block].Data.get() + begin, end - begin)};
}

std::size_t RowSet::MemoryBytes() const {
    std::size_t bytes = 0;
    for (const EntryChunk& chunk : entries_) bytes += chunk.Capacity * sizeof(std::uint64_t);
    for (const Block& block : blocks_) bytes += block.Capacity;
    return bytes;
}

std::size_t RowSet::ValueBytes() const {
    std::size_t bytes = 0;
    for (const Block& block : blocks_) bytes += block.Size;
    return bytes;
}

}  // namespace pellora
