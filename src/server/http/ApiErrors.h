// Failures of the HTTP interface itself, as opposed to those of the operations
// it runs: each has its own number and the HTTP status it is answered with.
#pragma once

#include "common/Error.h"

#include <cstdint>
#include <string>

namespace pellora {

inline constexpr std::int32_t kApiErrorAccessDenied = 50900;
inline constexpr std::int32_t kApiErrorBusy = 50901;
inline constexpr std::int32_t kApiErrorBodyTooLarge = 50902;
inline constexpr std::int32_t kApiErrorBadRequest = 50903;
inline constexpr std::int32_t kApiErrorNoEndpoint = 50904;
inline constexpr std::int32_t kApiErrorMethodNotAllowed = 50905;
inline constexpr std::int32_t kApiErrorUnexpected = 50906;
inline constexpr std::int32_t kApiErrorServeSetting = 50907;

// A refusal of the interface: the failure and the status that carries it.
class ApiError : public PelloraError {
public:
    ApiError(int status, std::int32_t number, const std::string& procedure, const std::string& description)
        : PelloraError(number, ServerSource("ApiServer", procedure), description), status_(status) {}

    int Status() const { return status_; }

private:
    int status_;
};

}  // namespace pellora
