#include "server/request/MergeFromQuery.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/format/FileNames.h"
#include "server/format/GridValues.h"
#include "server/format/TempFiles.h"
#include "server/mail/Mail.h"
#include "server/request/RequestErrors.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/Definitions.h"

#include <array>

namespace pellora {
namespace {

// The text a cell stands for in a message: "cid:" and a new image file for
// a long binary value that is a picture, hexadecimal for other bytes (as the
// grids show them), the grid's text otherwise.
std::string ValueText(const InstallFolder& home, const Cell& cell, ColumnKind kind, MailMessage& message,
                      std::vector<std::string>& rowImages) {
    if (kind == ColumnKind::LongBinary && !cell.IsNull && IsInlineImage(cell.Value)) {
        const std::string path = CreateInlineImage(home, cell.Value, "");
        rowImages.push_back(path);
        message.InlineImages.push_back(path);
        return "cid:" + FileNameOf(path);
    }
    return NullAsText(cell, kind, "");
}

}  // namespace

MergeDelimiters InitMergeFromQuery(const InstallFolder& home, const SendMailArguments& request) {
    const pugi::xml_document definition = GetDef(home, request.MergeFromQueryDefinition, "MergeFromQuery");
    return {GetAttribute(definition, "//merge", "startdelimiter", "{"),
            GetAttribute(definition, "//merge", "enddelimiter", "}")};
}

std::shared_ptr<const RowSet> MergeRows(const SendMailArguments& request, const std::optional<BatchResults>& batch) {
    if (request.MergeFromQuery < 1) return nullptr;
    const std::size_t results = batch ? batch->Results.size() : 0;
    const auto index = static_cast<std::size_t>(request.MergeFromQuery);
    if (index > results)
        throw PelloraError(kErrorNoMergeResult, MessageSource(),
                           "MergeFromQuery is " + std::to_string(index) + ", but the query gave " +
                               std::to_string(results) + (results == 1 ? " result." : " results."));
    const std::shared_ptr<RowSet>& rows = batch->Results[index - 1].Records;
    // A statement without a row set (an update) merges like a result without rows.
    if (!rows) return std::make_shared<const RowSet>();
    return rows;
}

void MergeRow(const InstallFolder& home, const RowSet& rows, std::size_t row, const MergeDelimiters& delimiters,
              MailMessage& message, std::vector<std::string>& rowImages) {
    const std::array<std::string*, 6> merged{&message.Recipients,          &message.Subject,
                                             &message.Body,                &message.CopyRecipients,
                                             &message.BlindCopyRecipients, &message.ReplyTo};
    for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
        const Column& definition = rows.Columns()[column];
        const std::string placeholder = delimiters.Start + definition.Name + delimiters.End;
        if (placeholder.empty()) continue;  // an empty text is no placeholder
        const std::string value = ValueText(home, rows.At(row, column), definition.Kind, message, rowImages);
        for (std::string* text : merged) ReplaceAllIgnoreCase(*text, placeholder, value);
    }
}

}  // namespace pellora
