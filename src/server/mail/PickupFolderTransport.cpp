#include "server/mail/PickupFolderTransport.h"

#include "common/Guid.h"
#include "common/TextFile.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/MailErrors.h"

#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Readable by the owner and the group of the service that drains the folder.
constexpr mode_t kPickupFileMode = 0640;

// "{8-4-4-4-12}" without its braces: unique, and safe as a file name anywhere.
std::string UniqueFileName() {
    const std::string guid = GenerateGUID();
    return guid.substr(1, guid.size() - 2) + kPickupFileExtension;
}

}  // namespace

std::string PickupEnvelope(const std::string& sender, const std::vector<std::string>& recipients) {
    std::string envelope = "X-Sender: " + sender + "\r\n";
    for (const std::string& recipient : recipients) envelope += "X-Receiver: " + recipient + "\r\n";
    return envelope;
}

PickupFolderTransport::PickupFolderTransport(fs::path folder) : folder_(std::move(folder)) {}

std::vector<RefusedRecipient> PickupFolderTransport::Submit(const std::string& sender,
                                                            const std::vector<std::string>& recipients,
                                                            const RenderedMessage& message, bool /*keepGoingPastRefusals*/) {
    if (recipients.empty()) throw SubmissionError("The message has no recipients.");
    // Envelope lines are read back by another program: only plain addresses may stand in them.
    if (!IsPlainAddress(sender)) throw SubmissionError("The sender " + sender + " is not a valid e-mail address.");
    for (const std::string& recipient : recipients)
        if (!IsPlainAddress(recipient))
            throw SubmissionError("The recipient " + recipient + " is not a valid e-mail address.");
    std::error_code ec;
    if (!fs::is_directory(folder_, ec))
        throw SubmissionError("The pickup folder " + folder_.string() + " does not exist or is not a folder.");
    try {
        const std::string envelope = PickupEnvelope(sender, recipients);
        WriteFileAtomically(
            folder_ / UniqueFileName(),
            [&](const PieceWriter& write) {
                write(envelope);
                message.WriteTo(write);
            },
            kPickupFileMode);
    } catch (const std::exception& e) {
        throw SubmissionError("The message could not be written into the pickup folder " + folder_.string() + ": " +
                              e.what());
    }
    return {};  // a folder takes every recipient
}

}  // namespace pellora
