/*
 * Encodes result text into a small buffer and spills it to a file with an interim name, which
 * Commit exchanges for the requested one. A piece runs from BeginPiece through Append to EndPiece
 * or AbortPiece, and Commit comes last. The first failure while opening, encoding or writing is
 * stored rather than thrown; later writes then do nothing until Commit raises it. `flushed_` plus
 * the buffer's size is the encoded length so far, which is how an aborted piece can be cut off
 * again.
 */
#include "server/format/AttachmentStream.h"

#include "common/Error.h"
#include "server/format/Encoding.h"
#include "server/format/FileNames.h"
#include "server/format/NewFile.h"
#include "server/format/TempFiles.h"

#include <cerrno>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Encoded bytes are written in pieces of about this size.
constexpr std::size_t kFlushBytes = std::size_t{64} << 10;
constexpr std::string_view kByteOrderMark = "\xFF\xFE";
constexpr std::string_view kStreamName = ".results-stream";
constexpr std::size_t kSliceBytes = std::size_t{32} << 10;

// Bytes of the next slice of `text`: at most kSliceBytes, never ending inside
// a UTF-8 sequence (a slice of continuation bytes alone is taken whole).
std::size_t SliceLength(std::string_view text) {
    if (text.size() <= kSliceBytes) return text.size();
    // Steps back over continuation bytes (10xxxxxx) to the start of a character: if a three-byte
    // character begins at offset 32767, the slice ends there.
    std::size_t end = kSliceBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A zero length would keep the loop in Write from ever advancing.
    return end > 0 ? end : kSliceBytes;
}

}  // namespace

AttachmentStream::AttachmentStream(InstallFolder home, std::string guid, ResultFormat format, bool ansiAttachment)
    : home_(std::move(home)), guid_(std::move(guid)), format_(format), ansi_(ansiAttachment) {}

AttachmentStream::~AttachmentStream() = default;

void AttachmentStream::SetFrame(std::string opening, std::string closing) {
    opening_ = std::move(opening);
    closing_ = std::move(closing);
}

void AttachmentStream::BeginPiece() {
    if (!file_ && !failure_) {
        try {
            Open();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    // Taken after Open, so the byte-order mark lies before the piece and survives an abort.
    pieceStart_ = flushed_ + buffer_.size();
    inPiece_ = true;
    pieceHasText_ = false;
}

void AttachmentStream::Append(std::string_view text) {
    if (text.empty()) return;
    // The opening or separator waits for the first real text, so an empty piece adds nothing.
    // `pieces_` counts finished pieces only: if the first is aborted, its opening goes too and the
    // next piece writes it again.
    if (!pieceHasText_) {
        if (pieces_ == 0) Write(opening_);
        else Write(format_ == ResultFormat::Html ? "<p>" : "\r\n\r\n");
        pieceHasText_ = true;
    }
    Write(text);
}

void AttachmentStream::EndPiece() {
    if (pieceHasText_) {
        // `pieces_` is not yet raised, so this test matches the one that wrote "<p>" in Append.
        if (pieces_ > 0 && format_ == ResultFormat::Html) Write("</p>");
        ++pieces_;
    }
    inPiece_ = false;
}

void AttachmentStream::AbortPiece() {
    if (!inPiece_) return;
    inPiece_ = false;
    if (failure_) return;
    // Whatever the piece wrote goes: from the buffer, and from the file.
    if (pieceStart_ >= flushed_) {
        // The piece is still wholly in the buffer: with 65536 bytes flushed and a start at 70000,
        // the first 4464 buffered bytes stay.
        buffer_.resize(static_cast<std::size_t>(pieceStart_ - flushed_));
        return;
    }
    buffer_.clear();
    try {
        // ftruncate does not move the file offset; without the seek, the next write would leave a
        // gap of zero bytes.
        if (::ftruncate(file_->Descriptor(), static_cast<off_t>(pieceStart_)) != 0 ||
            ::lseek(file_->Descriptor(), static_cast<off_t>(pieceStart_), SEEK_SET) < 0)
            throw LastSystemError();
        flushed_ = pieceStart_;
    } catch (...) {
        failure_ = std::current_exception();
    }
}

void AttachmentStream::AppendPiece(std::string_view text) {
    BeginPiece();
    Append(text);
    EndPiece();
}

void AttachmentStream::Write(std::string_view utf8) {
    if (failure_ || utf8.empty()) return;
    try {
        // In slices, so that the encoded bytes never pile up in memory.
        while (!utf8.empty()) {
            const std::string_view slice = utf8.substr(0, SliceLength(utf8));
            if (ansi_)
                buffer_ += Utf8ToWindows1252(slice);
            else
                AppendUtf8AsUtf16LE(buffer_, slice);
            // A slice grows to at most twice its size in UTF-16, so the buffer stays below 128
            // KiB.
            if (buffer_.size() >= kFlushBytes) Flush();
            utf8.remove_prefix(slice.size());
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
}

void AttachmentStream::Flush() {
    file_->Write(buffer_);
    flushed_ += buffer_.size();
    buffer_.clear();
}

void AttachmentStream::Open() {
    const fs::path folder = RequestFolder(home_, guid_, ServerSource("Utilities", "CreateAttachment"));
    EnsureFolder(home_.Locate("Temp"));
    EnsureFolder(folder);
    file_ = std::make_unique<NewFile>(folder / kStreamName);
    if (!ansi_) buffer_.append(kByteOrderMark);
}

std::string AttachmentStream::Commit(const std::string& fileName) {
    const std::string source = ServerSource("Utilities", "CreateAttachment");
    // Checked outside the try block, so a bad name is raised as such, ahead of any stored failure.
    const std::string name = PlainFileName(fileName, source);
    const fs::path path = RequestFolder(home_, guid_, source) / name;
    try {
        if (failure_) std::rethrow_exception(failure_);
        if (pieces_ > 0) Write(closing_);
        if (!file_) Open();
        // Write stores its failure instead of throwing, so the closing needs this second check.
        if (failure_) std::rethrow_exception(failure_);
        Flush();
        file_->Commit();
        // link refuses an existing target, where a rename would silently replace it. A request for
        // the interim name itself needs no move.
        if (path != file_->Path()) {
            // A name taken already fails as creating that file would.
            const int linked = ::link(file_->Path().c_str(), path.c_str());
            // Saved at once, because unlink may overwrite errno.
            const int error = errno;
            ::unlink(file_->Path().c_str());
            if (linked != 0) throw std::system_error(error, std::generic_category());
        }
    } catch (...) {
        RaiseCreateFailure(std::current_exception(), source, path);
    }
    return path.string();
}

}  // namespace pellora
