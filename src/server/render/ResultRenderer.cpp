#include "server/render/ResultRenderer.h"

#include "server/render/GridDispatch.h"

#include <algorithm>
#include <limits>

namespace pellora {
namespace {

std::int32_t ClampedCount(std::size_t count) {
    return static_cast<std::int32_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ResultRenderer::ResultRenderer(RenderOptions options, std::vector<std::string>& inlineImages)
    : options_(std::move(options)), inlineImages_(inlineImages) {}

void ResultRenderer::BeginBatch() {
    PrepareDocument(options_.Format, parentDoc_, options_.Definition, options_.MailMode);
}

void ResultRenderer::AddResult(const ResultHeader& header, ResultRows* rows) {
    Resultset record{header.RowsAffected, -1, {}, nullptr};
    const bool isMerge = header.Index == options_.MergeFromQuery;
    std::shared_ptr<RowSet> copy;
    if (rows) {
        copy = rows->TakeAll();
        record.RecordCount = ClampedCount(copy->RowCount());
        if (copy->RowCount() > 0 && !isMerge) {
            const GridContext context{options_.NoHeader, options_.Width,      options_.Separator,
                                      &inlineImages_,    options_.AttachResults, options_.HTMLEncode,
                                      options_.GUID,     header.Index,        options_.Definition,
                                      &parentDoc_,       &options_.Home};
            record.Output = FormatRowSet(options_.Format, *copy, header.MetaData, context);
        }
    }
    // A document holds what it was given; only text grids keep their rows.
    if (!IsDocumentFormat(options_.Format) || isMerge) record.Records = std::move(copy);
    resultsets_.push_back(std::move(record));
}

void ResultRenderer::EndBatch() {
    if (options_.Format == ResultFormat::Pdf) resultsets_.push_back({0, 0, FinishPdfDocument(parentDoc_), nullptr});
}

void ResultRenderer::AddEcho(const std::string& text) { resultsets_.push_back({0, 0, text, nullptr}); }

}  // namespace pellora
