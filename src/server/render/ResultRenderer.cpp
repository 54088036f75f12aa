#include "server/render/ResultRenderer.h"

#include "common/Error.h"
#include "server/format/HTMLGrid.h"
#include "server/format/RowSpool.h"
#include "server/format/TempFiles.h"
#include "server/format/TextBuilder.h"
#include "server/format/TextGrid.h"
#include "server/render/ChartFigure.h"
#include "server/render/GridDispatch.h"

#include <algorithm>
#include <optional>
#include <limits>

namespace pellora {
namespace {

// A streamed result is read in blocks of this many rows, or fewer past this many bytes of values.
constexpr std::size_t kStreamRows = 128;
constexpr std::size_t kStreamBytes = std::size_t{32} << 10;
// Room taken for a grid once its text passes kLargeTextFrom: only the pages
// written become resident, and the text is never copied to grow below this.
constexpr std::size_t kLargeTextFrom = std::size_t{1} << 20;
constexpr std::size_t kLargeTextRoom = std::size_t{1} << 30;

std::int32_t ClampedCount(std::size_t count) {
    return static_cast<std::int32_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Hands `put` the grid's text piece by piece, from `block` to the last rows.
template <typename Grid, typename Put>
void WriteBlocks(Grid&& grid, ResultRows& rows, std::unique_ptr<RowSet> block, Put& put) {
    do {
        put(grid.Append(*block));
    } while ((block = rows.NextBlock(kStreamRows, kStreamBytes)));
    put(grid.Finish());
}

}  // namespace

ResultRenderer::ResultRenderer(RenderOptions options, std::vector<std::string>& inlineImages)
    : options_(std::move(options)), inlineImages_(inlineImages) {}

void ResultRenderer::BeginBatch() {
    PrepareDocument(options_.Format, parentDoc_, options_.Definition, options_.MailMode);
}

void ResultRenderer::AddResult(const ResultHeader& header, ResultRows* rows) {
    Resultset record{header.RowsAffected, -1, {}, nullptr, nullptr};
    const bool isMerge = header.Index == options_.MergeFromQuery;
    if (rows && !isMerge && CanStream(options_.Format, options_.Separator)) {
        // A chart reads its rows (a few hundred at most) before the grid starts.
        std::unique_ptr<RowSet> first;
        std::optional<HtmlFigure> figure;
        if (options_.Format == ResultFormat::Html && header.MetaData && header.MetaData->Chart) {
            first = TakeChartRows(*rows);
            if (first)
                figure = MakeChartFigure(*header.MetaData->Chart, *first, Charts(), inlineImages_, options_.Home,
                                         options_.Budget);
        } else {
            first = rows->NextBlock(kStreamRows, kStreamBytes);
        }
        const HtmlFigure* shown = figure ? &*figure : nullptr;
        if (Streams())
            StreamResult(header, *rows, std::move(first), shown, record);
        else
            RenderAsRowsArrive(header, *rows, std::move(first), shown, record);
        resultsets_.push_back(std::move(record));
        return;
    }
    if (rows && !isMerge && IsFixedWidthGrid()) {
        RenderFixedWidth(header, *rows, record);
        resultsets_.push_back(std::move(record));
        return;
    }
    std::shared_ptr<RowSet> copy;
    if (rows) {
        copy = rows->TakeAll();
        record.RecordCount = ClampedCount(copy->RowCount());
        if (copy->RowCount() > 0 && !isMerge) {
            const GridContext context{options_.NoHeader, options_.Width,      options_.Separator,
                                      &inlineImages_,    options_.AttachResults, options_.HTMLEncode,
                                      options_.GUID,     header.Index,        options_.Definition,
                                      &parentDoc_,       &options_.Home,      options_.Budget};
            record.Output = FormatRowSet(options_.Format, *copy, header.MetaData, context);
        }
    }
    // A document holds what it was given; only the merge result keeps its rows.
    if (isMerge) record.Records = std::move(copy);
    resultsets_.push_back(std::move(record));
}

const ChartRenderer& ResultRenderer::Charts() {
    if (!charts_) charts_ = MakeChartRenderer();
    return *charts_;
}

template <typename Put>
void ResultRenderer::WriteGrid(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> first,
                               const HtmlFigure* figure, Put&& put) {
    if (options_.Format == ResultFormat::Html)
        WriteBlocks(HtmlGridStream(rows.Columns(), options_.NoHeader, inlineImages_, options_.AttachResults,
                                   options_.HTMLEncode, header.Index, header.MetaData, options_.Home, options_.Budget,
                                   figure),
                    rows, std::move(first), put);
    else
        WriteBlocks(SeparatedGridStream(rows.Columns(), options_.NoHeader, options_.Width, options_.Separator,
                                        header.MetaData, options_.Budget),
                    rows, std::move(first), put);
}

void ResultRenderer::StreamResult(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> block,
                                  const HtmlFigure* figure, Resultset& record) {
    if (block) {
        AttachmentStream& stream = *options_.Stream;
        stream.BeginPiece();
        try {
            WriteGrid(header, rows, std::move(block), figure,
                      [&stream](const std::string& piece) { stream.Append(piece); });
        } catch (...) {
            stream.AbortPiece();
            throw;
        }
        stream.EndPiece();
    }
    record.RecordCount = ClampedCount(rows.RowsRead());
}

// Separated values and HTML need no row twice: they are written block by
// block as the rows arrive, and the rows are not kept (only the merge
// result's are ever read).
void ResultRenderer::RenderAsRowsArrive(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> block,
                                        const HtmlFigure* figure, Resultset& record) {
    if (block)
        KeepText(record, [&](const auto& put) { WriteGrid(header, rows, std::move(block), figure, put); });
    record.RecordCount = ClampedCount(rows.RowsRead());
}

// A fixed-width grid measures every column before its first line: its rows
// are measured and spooled as they arrive (a large result to a file), and
// the grid is written from the spool.
void ResultRenderer::RenderFixedWidth(const ResultHeader& header, ResultRows& rows, Resultset& record) {
    RowSpool spool(rows.Columns(), [this] { return SpoolFolder(); });
    FixedWidthGrid grid(rows.Columns(), options_.NoHeader, options_.Width, header.MetaData, options_.Budget, spool);
    while (std::unique_ptr<RowSet> block = rows.NextBlock(kStreamRows, kStreamBytes)) grid.Add(*block);
    record.RecordCount = ClampedCount(rows.RowsRead());
    KeepText(record, [&grid](const auto& put) { grid.Write(put); });
}

// The text `write` hands to the piece writer it is given, kept in `record`:
// as a body piece that spools past its limit when mailed bodies spool, else
// whole in Output. The grids count their text against the budget themselves.
template <typename Write>
void ResultRenderer::KeepText(Resultset& record, Write&& write) {
    if (!options_.BodySpoolFolder.empty()) {
        auto body = std::make_shared<SpooledText>(options_.BodySpoolFolder);
        write([&body](std::string_view piece) { body->Append(piece); });
        body->Finish();
        if (body->Spooled())
            record.Spooled = std::move(body);
        else
            record.Output = body->TakeText();
        return;
    }
    TextBuilder text;
    write([&text](std::string_view piece) {
        if (text.Size() + piece.size() > kLargeTextFrom) text.Reserve(kLargeTextRoom);
        text.Append(piece);
    });
    record.Output = text.Take();
}

// The request's folder in Temp; the system's temporary folder for a caller
// without an installation folder.
std::filesystem::path ResultRenderer::SpoolFolder() const {
    if (options_.Home.Root().empty()) return std::filesystem::temp_directory_path();
    return RequestFolder(options_.Home, options_.GUID, ServerSource("Utilities", "RowSpool"));
}

void ResultRenderer::EndBatch() {
    if (options_.Format == ResultFormat::Pdf) resultsets_.push_back({0, 0, FinishPdfDocument(parentDoc_), nullptr, nullptr});
}

void ResultRenderer::AddEcho(const std::string& text) {
    if (Streams()) {
        options_.Stream->AppendPiece(text);
        resultsets_.push_back({0, 0, {}, nullptr, nullptr});
        return;
    }
    resultsets_.push_back({0, 0, text, nullptr, nullptr});
}

}  // namespace pellora
