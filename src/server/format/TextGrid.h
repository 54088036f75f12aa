// Plain-text rendering of one result: fixed-width columns with a header and a
// dashed underline, as a console query tool prints them, or separated values
// with every field in double quotes when a separator is given.
#pragma once

#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

#include <string>

namespace pellora {

// Lines end in CR LF, with none after the last. Width > 0 cuts the header,
// underline and data lines (never title, comments or footnote) to that many
// characters. `meta` may be null.
std::string GetTextGrid(RowSet& rows, bool noHeader, int width, const std::string& separator,
                        const MetaDataRow* meta);

}  // namespace pellora
