// The results attachment written while the batch runs, so that a large
// result never has to be held whole: each result's text is encoded as
// CreateAttachment encodes the whole text (UTF-16 little-endian with a
// byte-order mark, or Windows-1252) and written to a file in Temp/<GUID>.
// The file holds exactly the bytes CreateAttachment would write for the
// joined text, and a failure on the way is raised, as CreateAttachment would
// raise it, when the file is committed.
#pragma once

#include "common/InstallFolder.h"
#include "server/results/ResultFormat.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pellora {

class NewFile;

class AttachmentStream {
public:
    // `format` is Html or Text; HTML pieces after the first are joined in
    // "<p>" ... "</p>", text ones after two CR LF, as JoinContent joins them.
    AttachmentStream(InstallFolder home, std::string guid, ResultFormat format, bool ansiAttachment);
    ~AttachmentStream();
    AttachmentStream(const AttachmentStream&) = delete;
    AttachmentStream& operator=(const AttachmentStream&) = delete;

    // Text written once before the first piece and after the last, when
    // there is any piece (for HTML: the style block and the content division).
    void SetFrame(std::string opening, std::string closing);

    // One result's text, in parts; a piece that fails part-way is taken back.
    void BeginPiece();
    void Append(std::string_view text);
    void EndPiece();
    void AbortPiece();

    // A whole piece at once (an echoed failure); nothing for an empty text.
    void AppendPiece(std::string_view text);

    // Whether any piece was written.
    bool HasText() const { return pieces_ > 0; }

    // Writes the closing, then makes the file Temp/<GUID>/<name> (the last
    // path element of `fileName`) and returns its path. Raises what
    // CreateAttachment raises for the same name and text.
    std::string Commit(const std::string& fileName);

private:
    // Pieces are written inside BeginPiece/EndPiece, which opens the file.
    void Write(std::string_view utf8);
    void Flush();
    void Open();

    InstallFolder home_;
    std::string guid_;
    ResultFormat format_;
    bool ansi_;
    std::string opening_;
    std::string closing_;
    std::unique_ptr<NewFile> file_;
    std::string buffer_;            // encoded bytes not yet written
    std::uint64_t flushed_ = 0;     // encoded bytes in the file
    std::uint64_t pieceStart_ = 0;  // encoded offset where the open piece began
    std::size_t pieces_ = 0;        // finished pieces
    bool inPiece_ = false;
    bool pieceHasText_ = false;
    std::exception_ptr failure_;    // the first failure, raised by Commit
};

}  // namespace pellora
