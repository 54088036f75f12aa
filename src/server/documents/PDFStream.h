// The content stream of one PDF page: its text blocks, the pen height as text
// is added, the fit test against the bottom margin, the header and footer
// lines, and the final stream text, deflated when the definition asks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/documents/DocumentErrors.h"
#include "server/documents/PDFTextBlock.h"

namespace pellora {

class PDFDoc;

// `data` deflated (zlib); raises kErrorCompress when zlib fails.
std::string DeflateBytes(std::string_view data);

class PDFStream {
public:
    // A fresh page: pen at the left margin, top margin below the paper's top.
    explicit PDFStream(PDFDoc& parentDocument);

    // Starts a body block of paragraph type `pType` at the pen.
    void AddTextBlock(std::int32_t pType);

    // Places UTF-8 `text` in the current block: true when placed (or empty),
    // false, changing nothing, when its lines would fall below the margin.
    bool AddText(std::string_view text);

    // The lines `text` wraps into in the current block, once the document has
    // admitted it (PDFDoc::AdmitText).
    std::vector<std::string> WrapText(std::string_view text) const;

    // Places as many of `lines` from `first` on as fit; returns how many.
    std::size_t AddLinesThatFit(const std::vector<std::string>& lines, std::size_t first);

    bool DecrementY(std::int32_t interval);

    void AddHeader(const std::string& position, std::string_view text);
    void AddFooter(const std::string& position, std::string_view text);

    void FinalizeStream();

    // The stream data as written to the file: deflated when compressing.
    const std::string& Stream() const;

    PDFDoc& ParentDocument() const { return *parentDocument_; }
    std::int32_t X() const { return x_; }
    std::int32_t Y() const { return y_; }
    PDFTextBlock* CurrentTextBlock() const { return currentTextBlock_; }
    const std::vector<std::unique_ptr<PDFTextBlock>>& TextBlocks() const { return textBlocks_; }
    const std::string& PlainStream() const { return plainStream_; }
    const std::string& CompressedStream() const { return compressedStream_; }
    std::int32_t PlainLength() const { return plainLength_; }
    std::int32_t CompressedLength() const { return compressedLength_; }

private:
    void AddFooterHeader(std::int32_t pType, const std::string& position, std::int32_t y,
                         std::string_view text);
    PDFTextBlock& RequireCurrentBlock() const;
    void Place(const std::vector<std::string>& lines);

    PDFDoc* parentDocument_;
    std::int32_t x_;
    std::int32_t y_;
    PDFTextBlock* currentTextBlock_ = nullptr;
    std::vector<std::unique_ptr<PDFTextBlock>> textBlocks_;
    std::string plainStream_;
    std::string compressedStream_;
    std::int32_t plainLength_ = 0;
    std::int32_t compressedLength_ = 0;
};

}  // namespace pellora
