// The one place where ExecSQL meets the grid writers: preparing the document
// of a document format, formatting one row set by grid format, and finishing
// the PDF.
#pragma once

#include "common/InstallFolder.h"
#include "server/query/MetaData.h"
#include "server/query/OutputDocument.h"
#include "server/query/RowSet.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// What ExecSQL passes on to the grid of one row set.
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
};

// "xls", "doc" and "pdf" build one document instead of a text per result.
bool IsDocumentFormat(const std::string& gridFormat);

// The name of the grid a format asks for: "html", "xls", "doc", "pdf" or "text".
std::string GridName(const std::string& gridFormat);

// Makes ParentDoc ready for a document format: a PDF document is kept when
// there is one (and takes the definition, compression off outside mail mode),
// a workbook or word-processor document is made anew; nothing for html and text.
void PrepareDocument(const std::string& gridFormat, std::shared_ptr<OutputDocument>& parentDoc,
                     std::optional<pugi::xml_document>& definition, const std::string& callMode);

// Formats `rows` (positioned on its first row) by `gridFormat`; the text of
// the html and text grids, empty for the document formats.
std::string FormatRowSet(const std::string& gridFormat, RowSet& rows, const MetaDataRow* metaData,
                         const GridContext& context);

// Finishes the PDF document and returns its text.
std::string FinishPdfDocument(std::shared_ptr<OutputDocument>& parentDoc);

}  // namespace pellora
