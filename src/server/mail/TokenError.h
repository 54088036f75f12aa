// The failure to get an OAuth 2.0 access token: its text says which step
// failed and what the provider answered, and never holds a secret.
#pragma once

#include <stdexcept>
#include <string>

namespace pellora {

class TokenError : public std::runtime_error {
public:
    explicit TokenError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace pellora
