#include "server/query/GridDispatch.h"

#include "common/Error.h"
#include "server/query/FormatSettings.h"
#include "server/query/QueryErrors.h"

namespace pellora {
namespace {

[[noreturn]] void NotAvailable(const std::string& gridName, const char* procedure) {
    throw PelloraError(kErrorFormatNotAvailable, ServerSource("MSSQL", procedure),
                       "The output format " + gridName + " is not available in this build.");
}

}  // namespace

bool IsDocumentFormat(const std::string& gridFormat) {
    return gridFormat == "xls" || gridFormat == "doc" || gridFormat == "pdf";
}

std::string GridName(const std::string& gridFormat) {
    if (gridFormat == "html" || IsDocumentFormat(gridFormat)) return gridFormat;
    return "text";
}

void PrepareDocument(const std::string& gridFormat, std::shared_ptr<OutputDocument>& /*parentDoc*/,
                     std::optional<pugi::xml_document>& definition, const std::string& /*callMode*/) {
    // The DOC settings are read now, so that a bad one fails before the batch
    // runs; the document that receives them comes with the RTF writer.
    if (gridFormat == "doc") {
        const pugi::xml_document empty;
        (void)ReadDocFormatSettings(definition ? *definition : empty);
    }
}

std::string FormatRowSet(const std::string& gridFormat, RowSet& /*rows*/, const MetaDataRow* /*metaData*/,
                         const GridContext& /*context*/) {
    NotAvailable(GridName(gridFormat), "ExecSQL");
}

std::string FinishPdfDocument(std::shared_ptr<OutputDocument>& /*parentDoc*/) { NotAvailable("pdf", "ExecSQL"); }

}  // namespace pellora
