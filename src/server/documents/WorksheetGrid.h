// The spreadsheet grid: one result set as one worksheet of a workbook, with
// the statement's title, comments and footnote around its rows and the look
// of each piece from the XLS definition.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "server/documents/Workbook.h"
#include "server/results/MetaData.h"
#include "server/results/RowSet.h"

namespace pellora {

// The row that takes the row-limit text when rows remain; the footnote then
// goes one row lower, on the last but one row of the format.
inline constexpr std::uint32_t kWorksheetLimitRow = Workbook::kMaxRows - 2;
inline constexpr const char* kRowLimitText = "Row limit reached. No more data can be dispayed.";

// "Query " and the result index without a title; else the title's first 31
// characters with : \ / ? * [ ] (and an apostrophe at either end) as blanks.
std::string WorksheetName(const MetaDataRow* metaData, int resultIndex);

// Writes `rs` (at least one row) as the worksheet of result `resultIndex`:
// result 1 names the first worksheet, later results add one each.
// `metaData` may be null. Failures are raised (kErrorWorkbook, definition
// and colour errors).
void WriteWorksheet(RowSet& rs, bool noHeader, Workbook& workbook, int resultIndex,
                    const pugi::xml_node& xDef, const MetaDataRow* metaData);

}  // namespace pellora
