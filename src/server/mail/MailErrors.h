// Failure numbers of mail delivery and the failure of one submission. Stage
// failures travel as PelloraError; a refused submission carries only its
// description, which Send turns into "Error emailing to ..." texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellora {

inline constexpr std::int32_t kMailNoSender = 50031;
inline constexpr std::int32_t kMailInvalidAddress = 50032;
inline constexpr std::int32_t kMailInvalidHeaderText = 50033;
inline constexpr std::int32_t kMailUnreadableFile = 50034;
inline constexpr std::int32_t kMailBadServerSetting = 50035;
inline constexpr std::int32_t kMailBadImportance = 50036;
inline constexpr std::int32_t kMailLibraryFailure = 50037;
inline constexpr std::int32_t kMailSubmissionRefused = 50039;

// The words of every description of an SMTP server that could not be
// reached at all (not found, refused, no answer to the connection), so a
// caller can tell such a failure from a refusal later in the dialogue.
inline constexpr std::string_view kMailNotReached = "could not be reached";

inline bool DescribesUnreachableServer(std::string_view description) {
    return description.find(kMailNotReached) != std::string_view::npos;
}

// One submission that did not go out: a refused connection, login or
// recipient, a time-out, a TLS failure, an unwritable pickup folder.
class SubmissionError : public std::runtime_error {
public:
    explicit SubmissionError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace pellora
