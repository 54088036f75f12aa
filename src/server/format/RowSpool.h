// The rows of one result kept for a second pass over them, as the
// fixed-width grid needs (it measures every column before its first line).
// Rows are kept as compact cells (a length, then the bytes): in memory while
// they come to at most kRowSpoolMemoryBytes, past that in an unnamed file
// readable by its owner only, so the memory a result costs stops growing with
// its rows. The file has no name: it goes with the spool, whatever happens.
#pragma once

#include "common/FileDescriptor.h"
#include "server/results/RowSet.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// The bytes of compact cells a spool keeps in memory; one byte more and its
// rows go to a file.
inline constexpr std::size_t kRowSpoolMemoryBytes = std::size_t{512} << 10;

// The bytes `rows` take as compact cells.
std::size_t SpooledBytes(const RowSet& rows);

class RowSpool {
public:
    // `folder` is asked for once, when the rows first pass `memoryBytes`; the
    // file is made there (and the folder, owner-only, when missing).
    RowSpool(std::vector<Column> columns, std::function<std::filesystem::path()> folder,
             std::size_t memoryBytes = kRowSpoolMemoryBytes);
    ~RowSpool();
    RowSpool(const RowSpool&) = delete;
    RowSpool& operator=(const RowSpool&) = delete;

    // Keeps the rows of `block`, which has the spool's columns. A failure to
    // make or write the file raises a PelloraError with errno's number.
    void Add(const RowSet& block);
    bool InFile() const { return file_.has_value(); }
    std::size_t RowCount() const { return rows_; }

    // After the last Add: the rows again, in order, in blocks of at most
    // `rowLimit` rows, fewer past `byteHint` bytes of values; null after the
    // last.
    std::unique_ptr<RowSet> NextBlock(std::size_t rowLimit, std::size_t byteHint);

private:
    void MoveToFile();
    void Flush();
    bool Readable(std::size_t bytes);
    std::uint64_t ReadLength();
    [[noreturn]] void Fail(const std::string& doing, int error) const;

    std::vector<Column> columns_;
    std::function<std::filesystem::path()> folderOf_;
    std::filesystem::path folder_;
    std::size_t memoryBytes_;
    std::size_t rows_ = 0;
    std::optional<FileDescriptor> file_;
    std::string out_;  // the cells not written to the file yet
    std::uint64_t written_ = 0;
    // Reading back: the cells from inAt_ on, then the file's from readOffset_.
    std::string in_;
    std::size_t inAt_ = 0;
    std::uint64_t readOffset_ = 0;
    bool reading_ = false;
};

}  // namespace pellora
