// Submission into the pickup folder of a local mail service: one complete
// file per message, written under a hidden temporary name and renamed into
// place, with the envelope in X-Sender and X-Receiver lines in front of the
// message (see docs/pickup-folder.md).
#pragma once

#include "server/mail/MailTransport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pellora {

inline constexpr const char* kPickupFileExtension = ".eml";

class PickupFolderTransport : public MailTransport {
public:
    explicit PickupFolderTransport(std::filesystem::path folder);

    std::vector<RefusedRecipient> Submit(const std::string& sender, const std::vector<std::string>& recipients,
                const RenderedMessage& message, bool keepGoingPastRefusals) override;

private:
    std::filesystem::path folder_;
};

// The lines that carry the envelope in front of the message, CR LF ended.
std::string PickupEnvelope(const std::string& sender, const std::vector<std::string>& recipients);

}  // namespace pellora
