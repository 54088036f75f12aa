/*
 * Routes the rows of one result to the writer of its grid format. For a document format
 * PrepareDocument must run first: it leaves the output object in the caller's shared pointer, and
 * FormatRowSet finds it again through the context's ParentDoc, hands it to the writer and returns
 * an empty string. The html and text grids need no such object and return their text.
 * FinishPdfDocument ends the PDF once the results are in it.
 */
#include "server/query/GridDispatch.h"

#include "common/Error.h"
#include "server/documents/DocumentGrid.h"
#include "server/documents/OutputDocuments.h"
#include "server/documents/PDFGrid.h"
#include "server/documents/WorksheetGrid.h"
#include "server/format/HTMLGrid.h"
#include "server/format/TextGrid.h"

#include <stdexcept>

namespace pellora {
namespace {

bool IsMailMode(const std::string& callMode) { return EqualsIgnoreCase(callMode, "mail"); }

// The document of the format, which PrepareDocument has made.
template <typename Output>
Output& DocumentOf(const GridContext& context) {
    // ParentDoc points to the caller's shared pointer, so either level may be null. A document of
    // another format fails the cast and ends in the same error.
    auto* document = context.ParentDoc ? dynamic_cast<Output*>(context.ParentDoc->get()) : nullptr;
    if (!document) throw std::logic_error("the output document was not prepared");
    return *document;
}

// The definition, or an empty one whose readers give every default.
pugi::xml_node DefinitionOrEmpty(const pugi::xml_document* definition) {
    // Static because the returned node is only a handle into this document's tree and would dangle
    // if the document were local.
    static const pugi::xml_document kEmpty;
    return definition ? pugi::xml_node(*definition) : pugi::xml_node(kEmpty);
}

}  // namespace

bool IsDocumentFormat(const std::string& gridFormat) {
    return gridFormat == "xls" || gridFormat == "doc" || gridFormat == "pdf";
}

std::string GridName(const std::string& gridFormat) {
    // The comparison is exact, so "XLS" in capitals gives "text", as an unknown name does.
    if (gridFormat == "html" || IsDocumentFormat(gridFormat)) return gridFormat;
    return "text";
}

void PrepareDocument(const std::string& gridFormat, std::shared_ptr<OutputDocument>& parentDoc,
                     std::optional<pugi::xml_document>& definition, const std::string& callMode) {
    const pugi::xml_node xDef = DefinitionOrEmpty(definition ? &*definition : nullptr);
    if (gridFormat == "pdf") {
        // A PDF already in place is kept before the definition is read, so the definition and
        // compression of the first call stay in force.
        if (dynamic_cast<PdfOutput*>(parentDoc.get())) return;
        auto pdf = std::make_shared<PdfOutput>();
        pdf->Document().LoadPDFDefinition(xDef);
        // Set after the definition is loaded, so that loading cannot turn compression on again.
        if (!IsMailMode(callMode)) pdf->Document().Def().Compress = false;
        parentDoc = std::move(pdf);
    } else if (gridFormat == "xls") {
        // Replaces whatever the pointer held, so a second call starts with an empty workbook.
        parentDoc = std::make_shared<WorkbookOutput>();
    } else if (gridFormat == "doc") {
        parentDoc = std::make_shared<RtfOutput>(CreateRTFDocument(xDef));
    }
}

std::string FormatRowSet(const std::string& gridFormat, RowSet& rows, const MetaDataRow* metaData,
                         const GridContext& context) {
    const std::string grid = GridName(gridFormat);
    if (grid == "html") {
        // Both pointers are dereferenced below, and only for this format.
        if (!context.Home || !context.InlineImages) throw std::logic_error("the HTML grid needs its context");
        return GetHTMLGrid(rows, context.NoHeader, *context.InlineImages, context.AttachResults, context.HTMLEncode,
                           context.GUID, context.ResultIndex, metaData, *context.Home);
    }
    if (grid == "pdf") {
        WritePDFGrid(rows, context.NoHeader, context.Width, context.Separator, metaData,
                     DocumentOf<PdfOutput>(context).Document());
        return {};
    }
    if (grid == "xls") {
        WriteWorksheet(rows, context.NoHeader, DocumentOf<WorkbookOutput>(context).Document(), context.ResultIndex,
                       DefinitionOrEmpty(context.Definition), metaData);
        return {};
    }
    if (grid == "doc") {
        WriteDocumentGrid(rows, context.NoHeader, metaData, DocumentOf<RtfOutput>(context).Document());
        return {};
    }
    return GetTextGrid(rows, context.NoHeader, context.Width, context.Separator, metaData);
}

std::string FinishPdfDocument(std::shared_ptr<OutputDocument>& parentDoc) {
    auto* pdf = dynamic_cast<PdfOutput*>(parentDoc.get());
    if (!pdf) throw std::logic_error("the PDF document was not prepared");
    return pdf->Finish();
}

}  // namespace pellora
