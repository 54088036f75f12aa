// Error numbers of the result formatting and attachment files. Failures of a
// lower layer keep their own number (errno for the file system, libzip's code
// for archives); these are the ones this subsystem raises itself.
#pragma once

#include <cstdint>

namespace pellora {

inline constexpr std::int32_t kErrorStylesheetNotFound = 50080;
// A grid failure whose cause carries no number of its own.
inline constexpr std::int32_t kErrorFormatFailure = 50500;
// A value, column name or file that should be UTF-8 text is not.
inline constexpr std::int32_t kErrorInvalidText = 50501;
// An attachment, archive or image name that is not a plain file name.
inline constexpr std::int32_t kErrorBadFileName = 50502;
// A request GUID that is not one GenerateGUID makes.
inline constexpr std::int32_t kErrorBadGuid = 50503;
// An xls or doc attachment without the document the request built for it.
inline constexpr std::int32_t kErrorNoDocument = 50504;
// A ZIP definition asks for an encryption method that is not known or not built in.
inline constexpr std::int32_t kErrorBadZipEncryption = 50505;
// A request whose rendered text grows past the MaxMessageBytes setting.
inline constexpr std::int32_t kErrorMessageTooLarge = 50506;
// A request that makes more inline images than the MaxInlineImages setting.
inline constexpr std::int32_t kErrorTooManyInlineImages = 50507;
// A MaxMessageBytes or MaxInlineImages setting that is not a whole number.
inline constexpr std::int32_t kErrorBadOutputLimit = 50508;

}  // namespace pellora
