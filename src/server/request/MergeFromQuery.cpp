#include "server/request/MergeFromQuery.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/format/FileNames.h"
#include "server/format/GridValues.h"
#include "server/format/HTMLGrid.h"
#include "server/format/TempFiles.h"
#include "server/mail/Mail.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/MailErrors.h"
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

struct AddressField {
    std::string* Text;
    const char* Name;
};

// A value may fill an address, never add one: the field is read with the
// value and with a plain word in its place, and both must hold as many
// addresses. A line break is refused by the mail sender, naming it.
void CheckAddsNoAddress(const AddressField& field, const std::string& before, const std::string& placeholder,
                        const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) return;
    std::string neutral = before;
    ReplaceAllFoldingCase(neutral, placeholder, "x");
    if (CountAddresses(*field.Text) <= CountAddresses(neutral)) return;
    throw PelloraError(kMailInvalidAddress, MessageSource(),
                       "The value \"" + value + "\" of " + placeholder + " would add addresses to the " + field.Name +
                           " field.");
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

void MergeRow(const InstallFolder& home, const RowSet& rows, std::size_t row, const MergeFields& fields,
              MailMessage& message, std::vector<std::string>& rowImages) {
    const std::array<AddressField, 4> addresses{AddressField{&message.Recipients, "To"},
                                                AddressField{&message.CopyRecipients, "Cc"},
                                                AddressField{&message.BlindCopyRecipients, "Bcc"},
                                                AddressField{&message.ReplyTo, "Reply-To"}};
    const bool encodeBody = message.Html && fields.HtmlEncode != 0;
    for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
        const Column& definition = rows.Columns()[column];
        const std::string placeholder = fields.Delimiters.Start + definition.Name + fields.Delimiters.End;
        if (placeholder.empty()) continue;  // an empty text is no placeholder
        const std::string value = ValueText(home, rows.At(row, column), definition.Kind, message, rowImages);
        for (const AddressField& field : addresses) {
            const std::string before = *field.Text;
            ReplaceAllFoldingCase(*field.Text, placeholder, value);
            if (*field.Text != before) CheckAddsNoAddress(field, before, placeholder, value);
        }
        ReplaceAllFoldingCase(message.Subject, placeholder, value);
        ReplaceAllFoldingCase(message.Body, placeholder, encodeBody ? EncodeHTMLText(value, fields.HtmlEncode) : value);
    }
}

}  // namespace pellora
