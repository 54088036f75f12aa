// The document that ExecSQL builds for the pdf, doc and xls grid formats and
// hands to the caller through ParentDoc. The writers of those formats derive
// from it; the attachment code only needs to have it written to a file.
#pragma once

#include "server/results/ResultFormat.h"

#include <filesystem>
#include <string>

namespace pellora {

class OutputDocument {
public:
    virtual ~OutputDocument() = default;
    // Pdf, Doc or Xls.
    virtual ResultFormat Format() const = 0;
    // Finishes the document and writes it to `path`, a file that must not exist yet.
    virtual void WriteFile(const std::filesystem::path& path) = 0;
};

}  // namespace pellora
