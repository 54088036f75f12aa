// The one place where results meet the grid writers: preparing the document
// of a document format, formatting one row set by its format, and finishing
// the PDF.
#pragma once

#include "common/InstallFolder.h"
#include "server/format/OutputBudget.h"
#include "server/results/MetaData.h"
#include "server/results/OutputDocument.h"
#include "server/results/ResultFormat.h"
#include "server/results/RowSet.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellora {

// What the grid of one row set needs besides its rows.
struct GridContext {
    bool NoHeader = false;
    std::int16_t Width = 0;
    std::string Separator;
    std::vector<std::string>* InlineImages = nullptr;
    bool AttachResults = false;
    std::int16_t HTMLEncode = 0;
    std::string GUID;
    std::int32_t ResultIndex = 0;
    const pugi::xml_document* Definition = nullptr;
    std::shared_ptr<OutputDocument>* ParentDoc = nullptr;
    const InstallFolder* Home = nullptr;  // for the HTML grid's image files
    OutputBudget* Budget = nullptr;       // for the text and HTML grids; none when null
};

// Makes ParentDoc ready for a document format: a PDF document is kept when
// there is one (and takes the definition, compression off outside mail mode),
// a workbook or word-processor document is made anew; nothing for html and text.
void PrepareDocument(ResultFormat format, std::shared_ptr<OutputDocument>& parentDoc,
                     const pugi::xml_document* definition, bool mailMode);

// Formats `rows` (positioned on its first row); the text of the html and text
// grids, empty for the document formats.
std::string FormatRowSet(ResultFormat format, RowSet& rows, const MetaDataRow* metaData, const GridContext& context);

// Finishes the PDF document and returns its text.
std::string FinishPdfDocument(std::shared_ptr<OutputDocument>& parentDoc);

}  // namespace pellora
