// Where a finished message goes: an SMTP server or a pickup folder. Both take
// the envelope apart from the message, since Bcc recipients are never written
// into the message itself.
#pragma once

#include "server/mail/RenderedMessage.h"

#include <string>
#include <vector>

namespace pellora {

// A recipient the server would not take while it took the message for others.
struct RefusedRecipient {
    std::string Address;
    std::string Description;
};

class MailTransport {
public:
    virtual ~MailTransport() = default;
    // Hands over one message; throws SubmissionError saying what went wrong.
    // With `keepGoingPastRefusals`, recipients the server refuses are
    // returned while the message goes to the others; it fails only when none
    // is taken.
    virtual std::vector<RefusedRecipient> Submit(const std::string& sender, const std::vector<std::string>& recipients,
                                                 const RenderedMessage& message, bool keepGoingPastRefusals) = 0;
};

}  // namespace pellora
