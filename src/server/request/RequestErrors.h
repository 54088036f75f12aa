// Error numbers the request pipeline raises itself. Failures of the layers it
// calls (settings, definitions, queries, formats, mail) keep their own number
// and only gain the step marker in their source.
#pragma once

#include "common/Error.h"

#include <cstdint>

namespace pellora {

// "html" grids with a column separator.
inline constexpr std::int32_t kErrorSeparatorWithHtml = 50060;
// An <Attachment> block in the body of a request whose attachment is a PDF.
inline constexpr std::int32_t kErrorAttachmentTagWithPdf = 50068;
// SetUser given while the ForceSetUser setting is in effect.
inline constexpr std::int32_t kErrorSetUserForced = 50072;
// A file named in Attachments that may not be attached (AllowedAttachmentFolders).
inline constexpr std::int32_t kErrorAttachmentNotAllowed = 50600;
// A numeric setting (ForceSetUser, Timeout, Width) that is not a number or
// does not fit a 16-bit whole number.
inline constexpr std::int32_t kErrorBadNumericSetting = 50602;
// ForceSetUser in effect for a request that names no calling user.
inline constexpr std::int32_t kErrorNoCallingUser = 50604;
// A text argument (or a list a "<sql>" query gave it) holding a NUL character.
inline constexpr std::int32_t kErrorNulInArgument = 50605;
// MergeFromQuery names a result the batch did not give.
inline constexpr std::int32_t kErrorNoMergeResult = 50610;
// A merged row leaves a message that named recipients with none.
inline constexpr std::int32_t kErrorMergeRowWithoutRecipient = 50611;
// A content path definition attaches the page to a request that attaches no query results.
inline constexpr std::int32_t kErrorContentNotAttached = 50612;

}  // namespace pellora
