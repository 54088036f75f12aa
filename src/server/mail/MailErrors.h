// Failure numbers of mail delivery and the failure of one submission. Stage
// failures travel as PelloraError; a refused submission carries only its
// description, which Send turns into "Error emailing to ..." texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellora {

inline constexpr std::int32_t kMailNoSender = 50031;
inline constexpr std::int32_t kMailInvalidAddress = 50032;
inline constexpr std::int32_t kMailInvalidHeaderText = 50033;
inline constexpr std::int32_t kMailUnreadableFile = 50034;
inline constexpr std::int32_t kMailBadServerSetting = 50035;
inline constexpr std::int32_t kMailBadImportance = 50036;
inline constexpr std::int32_t kMailLibraryFailure = 50037;
inline constexpr std::int32_t kMailSubmissionRefused = 50039;

// One submission that did not go out: a refused connection, login or
// recipient, a time-out, a TLS failure, an unwritable pickup folder.
class SubmissionError : public std::runtime_error {
public:
    explicit SubmissionError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace pellora
