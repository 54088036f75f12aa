/*
 * Turns request text into a ResultFormat and back into its lower-case name; parsing cannot fail,
 * because empty or unknown text falls through to Text.
 */
#include "server/results/ResultFormat.h"

#include "common/TextCase.h"

namespace pellora {

ResultFormat ParseResultFormat(std::string_view text) {
    if (EqualsIgnoreCase(text, "html")) return ResultFormat::Html;
    if (EqualsIgnoreCase(text, "pdf")) return ResultFormat::Pdf;
    if (EqualsIgnoreCase(text, "xls")) return ResultFormat::Xls;
    if (EqualsIgnoreCase(text, "doc")) return ResultFormat::Doc;
    return ResultFormat::Text;
}

std::string_view FormatName(ResultFormat format) {
    switch (format) {
        case ResultFormat::Html: return "html";
        case ResultFormat::Pdf: return "pdf";
        case ResultFormat::Xls: return "xls";
        case ResultFormat::Doc: return "doc";
        case ResultFormat::Text: break;
    }
    // Reached for Text and for a value outside the enumeration, so every call returns a name.
    return "text";
}

}  // namespace pellora
