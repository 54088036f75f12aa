// The PDF grid: a result set laid out in a PDF document as the fixed-width or
// separated-values text grid, one grid line per text, with the statement's
// title, comments and footnote around it.
#pragma once

#include <string>

#include "server/documents/PDFDoc.h"
#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

namespace pellora {

// Adds one section for `rs` to `document`: title, comments, header line and
// underline (unless `noHeader`), one line per row, footnote. `width` is
// ignored: PDF lines wrap instead of being cut. An empty `separator` gives
// fixed-width columns. `metaData` may be null. Failures are raised with the
// underlying number and the grid's source.
void WritePDFGrid(RowSet& rs, bool noHeader, int width, const std::string& separator,
                  const MetaDataRow* metaData, PDFDoc& document);

}  // namespace pellora
