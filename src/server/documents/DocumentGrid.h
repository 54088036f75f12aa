// The word-processor grid: configures an RTF document from a DOC definition
// and adds one result set to it as a table with its title, comments and
// footnote.
#pragma once

#include <pugixml.hpp>

#include "server/documents/FormatSettings.h"
#include "server/documents/RTF.h"
#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

namespace pellora {

// Colours, fonts, sizes, emphasis, margins, paper and orientation from the
// format settings; a landscape page taller than wide is turned.
void ConfigureRTF(RTF& document, const DocumentFormatSettings& settings);

// A new document configured from the format element of `docDefinition`.
RTF CreateRTFDocument(const pugi::xml_node& docDefinition);

// Adds `rs` (at least one row) as one table; `metaData` may be null.
void WriteDocumentGrid(RowSet& rs, bool noHeader, const MetaDataRow* metaData, RTF& document);

}  // namespace pellora
