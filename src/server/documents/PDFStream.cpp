/*
 * Collects the text of one PDF page as a list of blocks and joins them into the page's content
 * stream. The pen height starts below the top margin and falls as lines are placed, since PDF
 * heights count up from the bottom of the paper. A body block must be started before text is
 * added, and text that would pass the bottom margin is refused so that the caller can carry on
 * elsewhere. Headers and footers become blocks of their own without moving the pen. The stream
 * text exists only once the page has been finalized.
 */
#include "server/documents/PDFStream.h"

#include <zlib.h>

#include <stdexcept>

#include "common/Error.h"
#include "server/documents/PDFDoc.h"
#include "server/documents/UnicodeTraits.h"

namespace pellora {

std::string DeflateBytes(std::string_view data) {
    // The bound is the worst case for this input, so the buffer is large enough. The call to
    // compress then overwrites size with the true length, to which the string is cut below.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string deflated(size, '\0');
    const int result = compress(reinterpret_cast<Bytef*>(deflated.data()), &size,
                                reinterpret_cast<const Bytef*>(data.data()),
                                static_cast<uLong>(data.size()));
    if (result != Z_OK)
        throw PelloraError(kErrorCompress, ServerSource("PDFStream", "FinalizeStream"),
                           std::string("Could not compress the page: ") + zError(result));
    deflated.resize(size);
    return deflated;
}

PDFStream::PDFStream(PDFDoc& parentDocument)
    : parentDocument_(&parentDocument),
      x_(parentDocument.Def().LeftMargin),
      y_(parentDocument.Def().PaperLength - parentDocument.Def().TopMargin) {}

void PDFStream::AddTextBlock(std::int32_t pType) {
    // The gap below a block is taken only when the next one starts, so the last block on a page
    // costs none. After a grid header it is left out, which keeps the grid directly beneath.
    if (currentTextBlock_ && currentTextBlock_->ParagraphType() != kParagraphGridHeader)
        y_ -= currentTextBlock_->BottomMargin();
    auto block = std::make_unique<PDFTextBlock>();
    block->Init(pType, x_, y_, *this);
    // Stays valid as the list grows: only the owning pointers move, not the blocks.
    currentTextBlock_ = block.get();
    textBlocks_.push_back(std::move(block));
}

PDFTextBlock& PDFStream::RequireCurrentBlock() const {
    if (!currentTextBlock_) throw std::logic_error("PDF text added before a text block");
    return *currentTextBlock_;
}

std::vector<std::string> PDFStream::WrapText(std::string_view text) const {
    const PDFTextBlock& block = RequireCurrentBlock();
    // Admission comes before the split, with the block's own weight, so text the document refuses
    // never reaches a line.
    parentDocument_->AdmitText(text, block.IsBold(), ServerSource("PDFStream", "AddText"));
    // Grid text is cut at the exact column; the other types break after a blank or dash.
    return block.SplitTextToLines(text, parentDocument_->Def().LineWidth,
                                  block.ParagraphType() != kParagraphGrid);
}

bool PDFStream::AddText(std::string_view text) {
    if (text.empty()) return true;
    const std::vector<std::string> lines = WrapText(text);
    const std::int32_t height =
        RequireCurrentBlock().FontSize() * static_cast<std::int32_t>(lines.size());
    // Reaching the margin exactly still fits: three lines of size 8 from height 60 end at 36,
    // which a bottom margin of 36 allows.
    if (y_ - height < parentDocument_->Def().BottomMargin) return false;
    Place(lines);
    return true;
}

std::size_t PDFStream::AddLinesThatFit(const std::vector<std::string>& lines, std::size_t first) {
    const std::int32_t size = RequireCurrentBlock().FontSize();
    // Whole lines only: from height 100 with a margin of 36 and size 10, 64 units hold 6 lines. A
    // result of 0 means nothing was placed; otherwise the caller continues at first plus the
    // count.
    const std::int32_t room = (y_ - parentDocument_->Def().BottomMargin) / size;
    if (room <= 0 || first >= lines.size()) return 0;
    const std::size_t count = std::min(lines.size() - first, static_cast<std::size_t>(room));
    Place(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                   lines.begin() + static_cast<std::ptrdiff_t>(first + count)));
    return count;
}

// Makes no fit test of its own; both callers have done it. The pen is lowered by the font size for
// each line.
void PDFStream::Place(const std::vector<std::string>& lines) {
    PDFTextBlock& block = RequireCurrentBlock();
    y_ -= block.FontSize() * static_cast<std::int32_t>(lines.size());
    block.AppendLine(lines);
}

bool PDFStream::DecrementY(std::int32_t interval) {
    if (y_ - interval < parentDocument_->Def().BottomMargin) return false;
    y_ -= interval;
    return true;
}

void PDFStream::AddHeader(const std::string& position, std::string_view text) {
    const PDFDef& def = parentDocument_->Def();
    if (def.TopMargin < def.HeaderFontSize)
        throw PelloraError(kErrorHeaderMargin, "Pellora.EXE, PDFStream AddHeader",
                           "The top margin is too small to add a header");
    const double y = def.PaperLength - (def.TopMargin / 2.0 - def.HeaderFontSize / 2.0 * 0.6);
    AddFooterHeader(kParagraphHeader, position, static_cast<std::int32_t>(RoundHalfEven(y)), text);
}

void PDFStream::AddFooter(const std::string& position, std::string_view text) {
    const PDFDef& def = parentDocument_->Def();
    if (def.BottomMargin < def.FooterFontSize)
        throw PelloraError(kErrorFooterMargin, "Pellora.EXE, PDFStream AddFooter",
                           "The bottom margin is too small to add a footer");
    // The baseline lies a little below the middle of the margin: a margin of 36 and size 10 give
    // 18 - 3 = 15.
    const double y = def.BottomMargin / 2.0 - def.FooterFontSize / 2.0 * 0.6;
    AddFooterHeader(kParagraphFooter, position, static_cast<std::int32_t>(RoundHalfEven(y)), text);
}

void PDFStream::AddFooterHeader(std::int32_t pType, const std::string& position, std::int32_t y,
                                std::string_view text) {
    const PDFDef& def = parentDocument_->Def();
    const bool bold = pType == kParagraphHeader ? def.HeaderIsBold : def.FooterIsBold;
    parentDocument_->AdmitText(text, bold, ServerSource("PDFStream", "AddFooterHeader"));
    const std::int16_t size = pType == kParagraphHeader ? def.HeaderFontSize : def.FooterFontSize;
    // Each column is taken as 0.6 of the font size, the width of a Courier character. Twenty
    // columns at size 10 make 120, so on paper 612 wide centred text starts at 306 - 60 = 246.
    const double width = static_cast<double>(TextColumns(text)) * size * 0.6;
    double x = 0;
    if (position == "left")
        x = def.LeftMargin + 1;
    else if (position == "center")
        x = RoundHalfEven(def.PaperWidth / 2.0 - width / 2);
    else if (position == "right")
        x = RoundHalfEven(def.PaperWidth - def.RightMargin - width);
    else
        throw PelloraError(kErrorPosition, "Pellora.EXE, PDFStream AddFooterHeader",
                           "Invalid Position parameter");
    // Not made the current block, so body text added afterwards still goes where it went before.
    auto block = std::make_unique<PDFTextBlock>();
    block->Init(pType, static_cast<std::int32_t>(x), y, *this);
    block->AppendLine({std::string(text)});
    textBlocks_.push_back(std::move(block));
}

void PDFStream::FinalizeStream() {
    // Built anew each time, so finalizing twice does not double the page.
    plainStream_.clear();
    for (const auto& block : textBlocks_) plainStream_ += block->Content() + "\r\n";
    const auto length = static_cast<std::int32_t>(plainStream_.size());
    // The line break after the last block is not counted; a page without blocks keeps length 0.
    plainLength_ = length > 1 ? length - 2 : length;
    if (!parentDocument_->Def().Compress) return;
    compressedStream_ = DeflateBytes(plainStream_);
    compressedLength_ = static_cast<std::int32_t>(compressedStream_.size());
}

const std::string& PDFStream::Stream() const {
    return parentDocument_->Def().Compress ? compressedStream_ : plainStream_;
}

}  // namespace pellora
