// Mail merge: one message per row of a result of the request's own batch,
// with every placeholder that names a column replaced by that row's value in
// the addresses, the subject and the body.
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

// Loads the merge definition ("Init MergeFromQuery"). A definition without a
// `merge` element gives empty delimiters: bare column names are placeholders.
MergeDelimiters InitMergeFromQuery(const InstallFolder& home, const SendMailArguments& request);

// "Is Merge": the rows of result `MergeFromQuery`, or none without a merge.
// Raises kErrorNoMergeResult when the batch gave fewer results.
std::shared_ptr<const RowSet> MergeRows(const SendMailArguments& request, const std::optional<BatchResults>& batch);

// Replaces the placeholders of row `row` in the six merged values of
// `message`. A long binary value becomes an inline image of this message
// alone: its file is added to `message.InlineImages` and to `rowImages`.
void MergeRow(const InstallFolder& home, const RowSet& rows, std::size_t row, const MergeDelimiters& delimiters,
              MailMessage& message, std::vector<std::string>& rowImages);

}  // namespace pellora
