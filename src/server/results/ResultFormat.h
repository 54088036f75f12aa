// The forms a result can take, parsed once from the request's format texts.
#pragma once

#include <string_view>

namespace pellora {

enum class ResultFormat { Text, Html, Pdf, Xls, Doc };

// "html", "pdf", "xls" or "doc" in any letter case; anything else is a text grid.
ResultFormat ParseResultFormat(std::string_view text);

// Pdf, Xls and Doc build one document for the whole batch instead of a text per result.
constexpr bool IsDocumentFormat(ResultFormat format) {
    return format == ResultFormat::Pdf || format == ResultFormat::Xls || format == ResultFormat::Doc;
}

// "text", "html", "pdf", "xls" or "doc".
std::string_view FormatName(ResultFormat format);

}  // namespace pellora
