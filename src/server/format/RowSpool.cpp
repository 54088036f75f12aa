/*
 * Packs rows into one byte stream and later parses that stream back into row blocks. Add encodes
 * cells into out_; once they outgrow the memory allowance, the stream moves to a file and out_
 * becomes its write buffer. The first NextBlock ends the writing phase, and from then on in_ holds
 * the cells, either taken over from memory or refilled from the file through Readable. The stream
 * has no row marks, so reading depends on the same column count and cell order as writing.
 */
#include "server/format/RowSpool.h"

#include "common/Error.h"
#include "common/SpooledText.h"
#include "server/format/TempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pellora {
namespace {

const std::string kSource = ServerSource("Utilities", "RowSpool");

// Writes and reads go through buffers of this size.
constexpr std::size_t kIoBytes = std::size_t{256} << 10;

// A cell is its length + 1 as LEB128 (0 for NULL), then its bytes.
void AppendLength(std::string& out, std::uint64_t value) {
    // Seven bits go into each byte, lowest first, and the high bit says that more follow. A text
    // of 299 bytes is stored with the number 300, which gives AC 02.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Must agree with AppendLength, since SpooledBytes works out sizes from it: 127 takes one byte,
// 128 takes two.
std::size_t LengthBytes(std::uint64_t value) {
    std::size_t bytes = 1;
    for (; value >= 0x80; value >>= 7) ++bytes;
    return bytes;
}

}  // namespace

std::size_t SpooledBytes(const RowSet& rows) {
    std::size_t bytes = 0;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
            const Cell cell = rows.At(row, column);
            bytes += cell.IsNull ? 1 : LengthBytes(std::uint64_t{cell.Value.size()} + 1) + cell.Value.size();
        }
    }
    return bytes;
}

RowSpool::RowSpool(std::vector<Column> columns, std::function<std::filesystem::path()> folder,
                   std::size_t memoryBytes)
    : columns_(std::move(columns)), folderOf_(std::move(folder)), memoryBytes_(memoryBytes) {}

RowSpool::~RowSpool() = default;

void RowSpool::Add(const RowSet& block) {
    const std::size_t columns = block.ColumnCount();
    for (std::size_t row = 0; row < block.RowCount(); ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            const Cell cell = block.At(row, column);
            if (cell.IsNull) {
                // The + 1 below leaves this byte to NULL alone: an empty text is stored as 1.
                out_ += '\0';
                continue;
            }
            AppendLength(out_, std::uint64_t{cell.Value.size()} + 1);
            out_.append(cell.Value);
        }
        ++rows_;
        // Tested after a whole row, so out_ can pass the allowance by that row's cells. They stay
        // in out_ and become the file's first bytes at the next Flush.
        if (!InFile() && out_.size() > memoryBytes_) MoveToFile();
        if (InFile() && out_.size() >= kIoBytes) Flush();
    }
}

void RowSpool::MoveToFile() {
    try {
        folder_ = folderOf_();
        // Temp and the request's folder below it, each owner-only.
        if (folder_.has_parent_path()) EnsureFolder(folder_.parent_path());
        EnsureFolder(folder_);
    } catch (const std::system_error& e) {
        Fail("making its folder", e.code().value());
    }
    FileDescriptor file = OpenUnnamedFile(folder_);
    if (!file.Valid()) Fail("making the file", errno);
    file_.emplace(std::move(file));
}

void RowSpool::Flush() {
    std::string_view rest = out_;
    while (!rest.empty()) {
        const ssize_t wrote = ::pwrite(file_->Get(), rest.data(), rest.size(), static_cast<off_t>(written_));
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno. It is reported as a full disk, because trying again
        // could loop forever.
        if (wrote <= 0) Fail("writing it", wrote < 0 ? errno : ENOSPC);
        rest.remove_prefix(static_cast<std::size_t>(wrote));
        written_ += static_cast<std::uint64_t>(wrote);
    }
    out_.clear();
}

std::unique_ptr<RowSet> RowSpool::NextBlock(std::size_t rowLimit, std::size_t byteHint) {
    if (!reading_) {
        // Cells kept in memory are read where they are; the file's are
        // written to their end first.
        if (InFile()) Flush();
        else in_.swap(out_);
        // Swapping with a fresh string gives the buffer's memory back, where clear() would keep
        // its capacity.
        std::string().swap(out_);
        reading_ = true;
    }
    if (!Readable(1)) return nullptr;
    auto rows = std::make_unique<RowSet>();
    for (const Column& column : columns_) rows->AddColumn(column);
    // The limits are looked at between rows, so a row is never split, and one larger than byteHint
    // still comes whole.
    while (rows->RowCount() < rowLimit && rows->ValueBytes() < byteHint && Readable(1)) {
        for (std::size_t column = 0; column < columns_.size(); ++column) {
            const std::uint64_t length = ReadLength();
            if (length == 0) {
                rows->AppendNull();
                continue;
            }
            const auto bytes = static_cast<std::size_t>(length - 1);
            if (!Readable(bytes)) Fail("reading it back", EIO);
            rows->AppendValue(std::string_view(in_).substr(inAt_, bytes));
            // inAt_ has to be read after Readable, not before: a refill drops the consumed bytes
            // and sets it back to 0.
            inAt_ += bytes;
        }
        rows->EndRow();
    }
    return rows;
}

std::uint64_t RowSpool::ReadLength() {
    std::uint64_t value = 0;
    // Ten groups of seven bits cover 64 bits. A tenth byte that still announces another means
    // damaged data, and the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
        if (!Readable(1)) Fail("reading it back", EIO);
        const auto byte = static_cast<unsigned char>(in_[inAt_++]);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    Fail("reading it back", EIO);
}

// Whether `bytes` more are in the buffer, reading on from the file as needed.
bool RowSpool::Readable(std::size_t bytes) {
    if (in_.size() - inAt_ >= bytes) return true;
    in_.erase(0, inAt_);
    inAt_ = 0;
    while (in_.size() < bytes && readOffset_ < written_) {
        const std::size_t kept = in_.size();
        // A cell larger than the I/O buffer is asked for in one read: with 100 bytes kept of
        // 1,000,000 needed, `want` is 999,900.
        const std::size_t want = std::max(kIoBytes, bytes - kept);
        in_.resize(kept + want);
        const ssize_t got = ::pread(file_->Get(), in_.data() + kept, want, static_cast<off_t>(readOffset_));
        if (got < 0 && errno == EINTR) {
            // Without undoing the growth, the next turn would take the unread bytes for data.
            in_.resize(kept);
            continue;
        }
        // Shorter than written: the file was cut behind our back.
        if (got <= 0) Fail("reading it back", got < 0 ? errno : EIO);
        in_.resize(kept + static_cast<std::size_t>(got));
        readOffset_ += static_cast<std::uint64_t>(got);
    }
    return in_.size() >= bytes;
}

void RowSpool::Fail(const std::string& doing, int error) const {
    throw PelloraError(error, kSource,
                       "Could not spool the rows of the result to a file in " + folder_.string() + " while " + doing +
                           ": " + std::generic_category().message(error));
}

}  // namespace pellora
