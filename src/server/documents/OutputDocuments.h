// The three documents ExecSQL can build, as OutputDocuments: each owns its
// writer, receives one grid per row set and writes itself to a file.
#pragma once

#include "server/documents/PDFDoc.h"
#include "server/documents/RTF.h"
#include "server/documents/Workbook.h"
#include "server/results/OutputDocument.h"

#include <memory>

namespace pellora {

class PdfOutput : public OutputDocument {
public:
    PdfOutput() : document_(std::make_unique<PDFDoc>()) {}
    ResultFormat Format() const override { return ResultFormat::Pdf; }
    void WriteFile(const std::filesystem::path& path) override;
    PDFDoc& Document() { return *document_; }
    // Finalises the document once and gives its text.
    const std::string& Finish();

private:
    std::unique_ptr<PDFDoc> document_;
    bool finished_ = false;
};

class RtfOutput : public OutputDocument {
public:
    explicit RtfOutput(RTF document) : document_(std::move(document)) {}
    ResultFormat Format() const override { return ResultFormat::Doc; }
    void WriteFile(const std::filesystem::path& path) override;
    RTF& Document() { return document_; }

private:
    RTF document_;
    bool finished_ = false;
};

class WorkbookOutput : public OutputDocument {
public:
    ResultFormat Format() const override { return ResultFormat::Xls; }
    void WriteFile(const std::filesystem::path& path) override { workbook_.SaveAs(path); }
    Workbook& Document() { return workbook_; }

private:
    Workbook workbook_;
};

}  // namespace pellora
