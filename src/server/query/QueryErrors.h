// Error numbers of the query subsystem and the source texts it raises with.
// Failures of the database client keep the driver's native number when it
// gives one; the numbers here are Pellora's own.
#pragma once

#include "server/results/ResultErrors.h"

#include <cstdint>

namespace pellora {

inline constexpr std::int32_t kErrorConnectionStringNotSet = 50040;
inline constexpr std::int32_t kErrorProhibitedToken = 50073;
// A failure of the database client that carries no native error number.
inline constexpr std::int32_t kErrorClientLayer = 50074;
// A result larger than the MaxResultBytes setting.
inline constexpr std::int32_t kErrorResultTooLarge = 50075;
// A database or user switch that the connected database cannot make.
inline constexpr std::int32_t kErrorSwitchNotSupported = 50076;
// A login value or Driver/DataSource setting that cannot reach a database.
inline constexpr std::int32_t kErrorConnectionSetting = 50078;
// All 999 numbered variants of a column name are taken.
inline constexpr std::int32_t kErrorColumnNamesExhausted = 50081;
// A batch that yields 32767 or more results.
inline constexpr std::int32_t kErrorResultIndexOverflow = 50082;
// A MaxResultBytes setting that is not a whole number of bytes.
inline constexpr std::int32_t kErrorBadResultLimit = 50083;
// A batch that changed the user its session was held to (ForceSetUser).
inline constexpr std::int32_t kErrorUserChanged = 50085;
// A login that is a superuser, where the session must be held to a user.
inline constexpr std::int32_t kErrorSuperuserLogin = 50086;

}  // namespace pellora
