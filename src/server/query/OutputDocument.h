// The document that ExecSQL builds for the pdf, doc and xls grid formats and
// hands to the caller through ParentDoc. The writers of those formats derive
// from it.
#pragma once

#include <string>

namespace pellora {

class OutputDocument {
public:
    virtual ~OutputDocument() = default;
    // "pdf", "doc" or "xls".
    virtual std::string Format() const = 0;
};

}  // namespace pellora
