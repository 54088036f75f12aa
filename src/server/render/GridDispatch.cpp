/*
 * Sends one row set to the writer for its result format and looks after the output document that
 * the pdf, xls and doc writers fill. PrepareDocument puts a document of the right type into the
 * caller's shared pointer, and FormatRowSet reaches it through the context's ParentDoc, so for
 * those formats it must run first. Their content stays in the document and FormatRowSet returns an
 * empty string, while html and text come back as text. FinishPdfDocument later turns the PDF into
 * its final text.
 */
#include "server/render/GridDispatch.h"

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

// The document of the format, which PrepareDocument has made.
template <typename Output>
Output& DocumentOf(const GridContext& context) {
    // A null ParentDoc, an empty shared pointer and a document of another type all end as null
    // here.
    auto* document = context.ParentDoc ? dynamic_cast<Output*>(context.ParentDoc->get()) : nullptr;
    if (!document) throw std::logic_error("the output document was not prepared");
    return *document;
}

// The definition, or an empty one whose readers give every default.
pugi::xml_node DefinitionOrEmpty(const pugi::xml_document* definition) {
    // Static because the returned node is only a handle into the document, which must outlive this
    // call.
    static const pugi::xml_document kEmpty;
    return definition ? pugi::xml_node(*definition) : pugi::xml_node(kEmpty);
}

}  // namespace

void PrepareDocument(ResultFormat format, std::shared_ptr<OutputDocument>& parentDoc,
                     const pugi::xml_document* definition, bool mailMode) {
    const pugi::xml_node xDef = DefinitionOrEmpty(definition);
    switch (format) {
        case ResultFormat::Pdf: {
            if (dynamic_cast<PdfOutput*>(parentDoc.get())) return;
            auto pdf = std::make_shared<PdfOutput>();
            pdf->Document().LoadPDFDefinition(xDef);
            if (!mailMode) pdf->Document().Def().Compress = false;
            parentDoc = std::move(pdf);
            return;
        }
        // Replaces whatever the caller held, so a call between two row sets would drop the
        // workbook filled so far from parentDoc.
        case ResultFormat::Xls: parentDoc = std::make_shared<WorkbookOutput>(); return;
        case ResultFormat::Doc: parentDoc = std::make_shared<RtfOutput>(CreateRTFDocument(xDef)); return;
        case ResultFormat::Text:
        case ResultFormat::Html: return;
    }
}

std::string FormatRowSet(ResultFormat format, RowSet& rows, const MetaDataRow* metaData, const GridContext& context) {
    switch (format) {
        case ResultFormat::Html:
            // Both are dereferenced in the call below; Budget is passed on as a pointer and may be
            // null.
            if (!context.Home || !context.InlineImages) throw std::logic_error("the HTML grid needs its context");
            return GetHTMLGrid(rows, context.NoHeader, *context.InlineImages, context.AttachResults,
                               context.HTMLEncode, context.GUID, context.ResultIndex, metaData, *context.Home,
                               context.Budget);
        case ResultFormat::Pdf:
            WritePDFGrid(rows, context.NoHeader, context.Width, context.Separator, metaData,
                         DocumentOf<PdfOutput>(context).Document());
            return {};
        case ResultFormat::Xls:
            WriteWorksheet(rows, context.NoHeader, DocumentOf<WorkbookOutput>(context).Document(),
                           context.ResultIndex, DefinitionOrEmpty(context.Definition), metaData);
            return {};
        case ResultFormat::Doc:
            WriteDocumentGrid(rows, context.NoHeader, metaData, DocumentOf<RtfOutput>(context).Document());
            return {};
        // Leaves the switch for the text grid, whose return also serves as the function's last
        // path.
        case ResultFormat::Text: break;
    }
    return GetTextGrid(rows, context.NoHeader, context.Width, context.Separator, metaData, context.Budget);
}

std::string FinishPdfDocument(std::shared_ptr<OutputDocument>& parentDoc) {
    // The cast gives null for an empty pointer as well as for a workbook or RTF document.
    auto* pdf = dynamic_cast<PdfOutput*>(parentDoc.get());
    if (!pdf) throw std::logic_error("the PDF document was not prepared");
    return pdf->Finish();
}

}  // namespace pellora
