// The rendering stage: a ResultSink that turns each result of the batch into
// its grid (text, HTML, with its chart above an HTML grid) or into the batch's
// one document (PDF, workbook, RTF),
// keeping the counts of every result and the rows of the merge result only.
#pragma once

#include "common/InstallFolder.h"
#include "server/format/AttachmentStream.h"
#include "server/format/HTMLGrid.h"
#include "server/format/OutputBudget.h"
#include "server/query/ResultSink.h"
#include "server/render/ChartRenderer.h"
#include "server/results/OutputDocument.h"
#include "server/results/ResultFormat.h"
#include "server/results/Resultset.h"

#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellora {

struct RenderOptions {
    ResultFormat Format = ResultFormat::Text;
    bool NoHeader = false;
    std::int16_t Width = 0;          // text grid: lines cut to this many characters; 0: whole
    std::string Separator;           // text grid: separated values instead of fixed width
    bool AttachResults = false;      // HTML grid: images shown in hexadecimal instead of inline
    bool MailMode = true;            // off for direct output: the PDF is left uncompressed
    std::int16_t HTMLEncode = 0;
    std::string GUID;
    std::int16_t MergeFromQuery = 0;  // this result's rows are kept, never formatted
    const pugi::xml_document* Definition = nullptr;  // of the document formats
    InstallFolder Home{{}};          // where the HTML grid writes image files
    // When set, HTML and separated-values grids go here as their rows arrive
    // instead of into each result's Output, and no rows are kept (but the
    // merge result's).
    AttachmentStream* Stream = nullptr;
    // When set, body grids (those CanStream names, when Stream is not set) are
    // written as their rows arrive to a SpooledText that spools here past its
    // limit; a small one still ends in Output.
    std::filesystem::path BodySpoolFolder;
    // What the request may render (text and inline images); none when null.
    OutputBudget* Budget = nullptr;
};

class ResultRenderer : public ResultSink {
public:
    // Image files the HTML grid writes are added to `inlineImages`.
    ResultRenderer(RenderOptions options, std::vector<std::string>& inlineImages);

    void BeginBatch() override;
    void AddResult(const ResultHeader& header, ResultRows* rows) override;
    void EndBatch() override;
    void AddEcho(const std::string& text) override;

    // Grids that can be written as their rows arrive.
    static bool CanStream(ResultFormat format, const std::string& separator) {
        return format == ResultFormat::Html || (format == ResultFormat::Text && !separator.empty());
    }

    // One entry per result in batch order, then the echo of a failure or the PDF text.
    const std::vector<Resultset>& Resultsets() const { return resultsets_; }
    std::vector<Resultset> TakeResultsets() { return std::move(resultsets_); }
    // The document of a document format, for the results attachment.
    const std::shared_ptr<OutputDocument>& ParentDoc() const { return parentDoc_; }

private:
    bool Streams() const { return options_.Stream && CanStream(options_.Format, options_.Separator); }
    void StreamResult(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> first,
                      const HtmlFigure* figure, Resultset& record);
    void RenderAsRowsArrive(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> first,
                            const HtmlFigure* figure, Resultset& record);
    // The streamed grid of the format, from `first` to the last rows, piece by piece to `put`.
    template <typename Put>
    void WriteGrid(const ResultHeader& header, ResultRows& rows, std::unique_ptr<RowSet> first,
                   const HtmlFigure* figure, Put&& put);
    bool IsFixedWidthGrid() const { return options_.Format == ResultFormat::Text && options_.Separator.empty(); }
    void RenderFixedWidth(const ResultHeader& header, ResultRows& rows, Resultset& record);
    template <typename Write>
    void KeepText(Resultset& record, Write&& write);
    // Where a fixed-width grid's rows are spooled once they are many.
    std::filesystem::path SpoolFolder() const;
    // Made with the first chart: most requests draw none.
    const ChartRenderer& Charts();

    RenderOptions options_;
    std::vector<std::string>& inlineImages_;
    std::vector<Resultset> resultsets_;
    std::shared_ptr<OutputDocument> parentDoc_;
    std::unique_ptr<ChartRenderer> charts_;
};

}  // namespace pellora
