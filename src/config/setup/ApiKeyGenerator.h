// Keys that a database server presents to the daemon (ApiKey of its SQL
// Server section): long enough that they cannot be guessed, and made only of
// characters that travel unchanged in an "Authorization: Bearer" header.
#pragma once

#include <cstddef>
#include <string>

namespace pellora::config {

// Random bytes in a new key; twice as many hexadecimal digits.
inline constexpr std::size_t kApiKeyBytes = 24;

// A new key from the kernel's cryptographic random source, in lower-case
// hexadecimal. Raises std::system_error when the source fails.
std::string NewApiKey();

}  // namespace pellora::config
