// Where a finished message goes: an SMTP server or a pickup folder. Both take
// the envelope apart from the message, since Bcc recipients are never written
// into the message itself.
#pragma once

#include <string>
#include <vector>

namespace pellora {

class MailTransport {
public:
    virtual ~MailTransport() = default;
    // Hands over one message; throws SubmissionError saying what went wrong.
    virtual void Submit(const std::string& sender, const std::vector<std::string>& recipients,
                        const std::string& message) = 0;
};

}  // namespace pellora
