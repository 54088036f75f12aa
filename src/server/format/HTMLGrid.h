// HTML rendering of one result: title and comments as paragraphs, the rows as
// a table whose cells carry only class names (all styling lives in the
// stylesheets), long binary values that are pictures as inline parts.
#pragma once

#include "common/InstallFolder.h"
#include "server/format/OutputBudget.h"
#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// A picture shown with a grid, between its comments and its table (a chart):
// its markup, and whether the table follows it. Without the table the table
// is still written, hidden, so that the plain-text alternative keeps it.
struct HtmlFigure {
    std::string Markup;
    bool Table = true;
};

// The table has the id PLRQuery<resultIndex>. Image values (long binary
// columns) are written to Temp/Images and their paths appended to
// `inlineImages` unless `attachResults`, which shows them in hexadecimal.
// `guid` is not read. `meta` may be null; so may `budget`, which counts the
// markup as it grows and the image files, and stops the grid at its limits.
std::string GetHTMLGrid(RowSet& rows, bool noHeader, std::vector<std::string>& inlineImages,
                        bool attachResults, int htmlEncode, const std::string& guid, int resultIndex,
                        const MetaDataRow* meta, const InstallFolder& home, OutputBudget* budget = nullptr);

// The HTML grid written block by block as rows arrive: the same text as
// GetHTMLGrid gives for all the rows at once, in pieces. `columns`, `meta`,
// `inlineImages`, `home` and `figure` (none when null) must outlive the stream.
class HtmlGridStream {
public:
    HtmlGridStream(const std::vector<Column>& columns, bool noHeader, std::vector<std::string>& inlineImages,
                   bool attachResults, int htmlEncode, int resultIndex, const MetaDataRow* meta,
                   const InstallFolder& home, OutputBudget* budget = nullptr, const HtmlFigure* figure = nullptr);
    ~HtmlGridStream();
    HtmlGridStream(const HtmlGridStream&) = delete;
    HtmlGridStream& operator=(const HtmlGridStream&) = delete;

    // The markup of the next rows (with the title and header before the first).
    std::string Append(const RowSet& rows);
    // The end of the table and the footnote.
    std::string Finish();

private:
    class Writer;
    std::unique_ptr<Writer> writer_;
    bool noHeader_;
    int resultIndex_;
    const MetaDataRow* meta_;
    const HtmlFigure* figure_;
    bool started_ = false;
};

// Text after a leading "tohtml:" (any case) passes unchanged; otherwise, when
// `htmlEncode` is not 0, & " < > become entities.
std::string EncodeHTMLText(std::string_view text, int htmlEncode);

// The HTML-encoding flag from the EncodeHTML setting: 0 only for a number
// that is zero ("0" set explicitly); blank or anything else encodes (1).
int HTMLEncodeFlag(std::string_view setting);

}  // namespace pellora
