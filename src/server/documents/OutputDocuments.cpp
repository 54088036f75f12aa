#include "server/documents/OutputDocuments.h"

#include "common/TextFile.h"

namespace pellora {

const std::string& PdfOutput::Finish() {
    if (!finished_) document_->FinalizeDocument();
    finished_ = true;
    return document_->Content();
}

void PdfOutput::WriteFile(const std::filesystem::path& path) { CreateFileExclusively(path, Finish(), 0600); }

// The RTF text is plain ASCII, so it is its own single-byte form.
void RtfOutput::WriteFile(const std::filesystem::path& path) {
    if (!finished_) document_.FinalizeDocument();
    finished_ = true;
    CreateFileExclusively(path, document_.GetDocument(), 0600);
}

}  // namespace pellora
