// Mail merge: one message per row of a result of the request's own batch,
// with every placeholder that names a column replaced by that row's value in
// the addresses, the subject and the body. Placeholders match their column
// by Unicode case folding; a value never adds an address to a field, and in
// an HTML body it is encoded as the grids encode values.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/BatchStage.h"
#include "server/request/SendMailArguments.h"
#include "server/results/RowSet.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct MailMessage;

// The two delimiters of merge placeholders.
struct MergeDelimiters {
    std::string Start;
    std::string End;
};

// How values are merged: the placeholders' delimiters, and the EncodeHTML
// flag of the section (0 keeps values raw in an HTML body).
struct MergeFields {
    MergeDelimiters Delimiters;
    int HtmlEncode = 1;
};

// Loads the merge definition ("Init MergeFromQuery"). A definition without a
// `merge` element gives empty delimiters: bare column names are placeholders.
MergeDelimiters InitMergeFromQuery(const InstallFolder& home, const SendMailArguments& request);

// "Is Merge": the rows of result `MergeFromQuery`, or none without a merge.
// Raises kErrorNoMergeResult when the batch gave fewer results.
std::shared_ptr<const RowSet> MergeRows(const SendMailArguments& request, const std::optional<BatchResults>& batch);

// Replaces the placeholders of row `row` in the six merged values of
// `message`. A long binary value becomes an inline image of this message
// alone: its file is added to `message.InlineImages` and to `rowImages`.
// Raises 50032 for a value that would add an address to an address field.
void MergeRow(const InstallFolder& home, const RowSet& rows, std::size_t row, const MergeFields& fields,
              MailMessage& message, std::vector<std::string>& rowImages);

}  // namespace pellora
