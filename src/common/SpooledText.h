// A text written in order and read back in order: held in memory while it is
// small, moved to an unnamed file readable and writable by its owner only
// once it passes kSpoolAboveBytes, so that a large rendering is never held
// whole. TextPieces puts such texts between plain strings without copying them.
#pragma once

#include "common/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellora {

// An unnamed file in `folder`, readable and writable by its owner only, gone
// when it is closed (on a file system without unnamed files, a named one
// removed at once); not valid, with errno set, when none can be made.
FileDescriptor OpenUnnamedFile(const std::filesystem::path& folder);

// An unnamed file in `folder` (made when missing), readable and writable by
// its owner only, removed by the system when it is closed; throws
// std::system_error when none can be made.
FileDescriptor OpenSpoolFile(const std::filesystem::path& folder);

// Writes all of `bytes` at the file's position; throws std::system_error.
void WriteToSpool(int fd, std::string_view bytes);

using TextSink = std::function<void(std::string_view piece)>;

class SpooledText {
public:
    // Texts above this size live in their spool file: most bodies stay
    // below it and never touch the disk, and a worker holds no more.
    static constexpr std::uint64_t kSpoolAboveBytes = 256 * 1024;

    // The spool file is made in `folder` when the text first passes the limit.
    explicit SpooledText(std::filesystem::path folder);
    SpooledText(const SpooledText&) = delete;
    SpooledText& operator=(const SpooledText&) = delete;

    // A text already whole in memory, as a piece that is never spooled.
    static std::shared_ptr<const SpooledText> Held(std::string text);

    // Throws std::system_error when the spool cannot be made or written.
    void Append(std::string_view text);
    // Writes what is still buffered; reading needs no more than this.
    void Finish();

    std::uint64_t Size() const { return written_ + buffer_.size(); }
    bool Spooled() const { return file_.has_value(); }
    const std::filesystem::path& Folder() const { return folder_; }
    // The text of one that never spooled.
    std::string TakeText() { return std::move(buffer_); }

    // Hands the text to `write` in order, piece by piece; throws
    // std::system_error when the spool cannot be read.
    void WriteTo(const TextSink& write) const { WriteRange(0, Size(), write); }
    // The same for `length` bytes from `offset`.
    void WriteRange(std::uint64_t offset, std::uint64_t length, const TextSink& write) const;

private:
    std::filesystem::path folder_;
    std::string buffer_;  // the whole text until it spools, then what is not yet written
    std::optional<FileDescriptor> file_;
    std::uint64_t written_ = 0;
};

// A stretch of a spooled text, shared and never copied.
struct TextSlice {
    std::shared_ptr<const SpooledText> Text;
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
};

// A text made of pieces in order: strings and stretches of spooled texts.
class TextPieces {
public:
    using Piece = std::variant<std::string, TextSlice>;

    TextPieces() = default;
    explicit TextPieces(std::string text) { Append(std::move(text)); }

    void Append(std::string_view text);
    void Append(std::shared_ptr<const SpooledText> spooled);
    void Append(TextSlice slice);
    void Append(const TextPieces& other);
    void Prepend(std::string_view text);

    std::uint64_t Size() const;
    bool Empty() const { return Size() == 0; }
    // Whether any piece lives in a spool file.
    bool Spooled() const;
    // The folder of the first spooled piece; empty when none is.
    std::filesystem::path SpoolFolder() const;
    const std::vector<Piece>& Pieces() const { return pieces_; }
    std::vector<Piece>& Pieces() { return pieces_; }

    void WriteTo(const TextSink& write) const;
    // The whole text as one string, for the paths that need it so.
    std::string Whole() const;

private:
    std::vector<Piece> pieces_;
};

}  // namespace pellora
