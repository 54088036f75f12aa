#include "common/SpooledText.h"

#include "common/FileModes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pellora {
namespace {

// Spooled text is written and read in pieces of this size.
constexpr std::size_t kPieceBytes = 256 * 1024;

std::system_error SpoolFailure(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileDescriptor OpenUnnamedFile(const std::filesystem::path& folder) {
    FileDescriptor unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (unnamed.Valid() || (errno != EOPNOTSUPP && errno != EISDIR)) return unnamed;
    // A file system without unnamed files: a named one, removed at once.
    std::string name = (folder / ".spool.XXXXXX").string();
    FileDescriptor named(::mkostemp(name.data(), O_CLOEXEC));
    if (named.Valid()) ::unlink(name.c_str());
    return named;
}

FileDescriptor OpenSpoolFile(const std::filesystem::path& folder) {
    MakeFolders(folder);
    FileDescriptor spool = OpenUnnamedFile(folder);
    if (!spool.Valid()) throw SpoolFailure("Could not make a spool file in " + folder.string());
    return spool;
}

void WriteToSpool(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw SpoolFailure("Could not write the spool file");
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

SpooledText::SpooledText(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::shared_ptr<const SpooledText> SpooledText::Held(std::string text) {
    auto held = std::make_shared<SpooledText>(std::filesystem::path());
    held->buffer_ = std::move(text);
    return held;
}

void SpooledText::Append(std::string_view text) {
    buffer_.append(text);
    if (!file_ && buffer_.size() <= kSpoolAboveBytes) return;
    if (!file_) file_.emplace(OpenSpoolFile(folder_));
    if (buffer_.size() >= kPieceBytes) Finish();
}

void SpooledText::Finish() {
    if (!file_ || buffer_.empty()) return;
    WriteToSpool(file_->Get(), buffer_);
    written_ += buffer_.size();
    buffer_.clear();
    // What stays resident after the spool is bounded by one piece.
    if (buffer_.capacity() > 2 * kPieceBytes) std::string().swap(buffer_);
}

void SpooledText::WriteRange(std::uint64_t offset, std::uint64_t length, const TextSink& write) const {
    const std::uint64_t end = std::min(offset + length, Size());
    if (offset < written_) {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, written_ - offset)), '\0');
        for (const std::uint64_t fileEnd = std::min(end, written_); offset < fileEnd;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), fileEnd - offset));
            const ssize_t got = ::pread(file_->Get(), piece.data(), want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) errno = EIO;  // shorter than written: the spool was cut
            if (got <= 0) throw SpoolFailure("Could not read the spool file");
            write(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            offset += static_cast<std::uint64_t>(got);
        }
    }
    if (offset < end)
        write(std::string_view(buffer_).substr(static_cast<std::size_t>(offset - written_),
                                              static_cast<std::size_t>(end - offset)));
}

void TextPieces::Append(std::string_view text) {
    if (text.empty()) return;
    if (!pieces_.empty())
        if (auto* last = std::get_if<std::string>(&pieces_.back())) {
            last->append(text);
            return;
        }
    pieces_.emplace_back(std::string(text));
}

void TextPieces::Append(std::shared_ptr<const SpooledText> spooled) {
    if (!spooled) return;
    const std::uint64_t size = spooled->Size();
    Append(TextSlice{std::move(spooled), 0, size});
}

void TextPieces::Append(TextSlice slice) {
    if (slice.Text && slice.Length > 0) pieces_.emplace_back(std::move(slice));
}

void TextPieces::Append(const TextPieces& other) {
    for (const Piece& piece : other.pieces_) {
        if (const auto* text = std::get_if<std::string>(&piece))
            Append(*text);
        else
            Append(std::get<TextSlice>(piece));
    }
}

void TextPieces::Prepend(std::string_view text) {
    if (text.empty()) return;
    if (!pieces_.empty())
        if (auto* first = std::get_if<std::string>(&pieces_.front())) {
            first->insert(0, text);
            return;
        }
    pieces_.insert(pieces_.begin(), std::string(text));
}

std::uint64_t TextPieces::Size() const {
    std::uint64_t size = 0;
    for (const Piece& piece : pieces_) {
        if (const auto* text = std::get_if<std::string>(&piece))
            size += text->size();
        else
            size += std::get<TextSlice>(piece).Length;
    }
    return size;
}

bool TextPieces::Spooled() const { return !SpoolFolder().empty(); }

std::filesystem::path TextPieces::SpoolFolder() const {
    for (const Piece& piece : pieces_)
        if (const auto* slice = std::get_if<TextSlice>(&piece))
            if (slice->Text->Spooled()) return slice->Text->Folder();
    return {};
}

void TextPieces::WriteTo(const TextSink& write) const {
    for (const Piece& piece : pieces_) {
        if (const auto* text = std::get_if<std::string>(&piece))
            write(*text);
        else
            std::get<TextSlice>(piece).Text->WriteRange(std::get<TextSlice>(piece).Offset,
                                                        std::get<TextSlice>(piece).Length, write);
    }
}

std::string TextPieces::Whole() const {
    std::string whole;
    whole.reserve(static_cast<std::size_t>(Size()));
    WriteTo([&whole](std::string_view piece) { whole.append(piece); });
    return whole;
}

}  // namespace pellora
