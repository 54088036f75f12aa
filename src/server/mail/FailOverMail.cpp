#include "server/mail/FailOverMail.h"

#include "common/Error.h"

namespace pellora {
namespace {

PelloraError MailFailure(const Mail& mail) {
    return PelloraError(mail.ErrorNumber(), mail.ErrorSource(), mail.ErrorDescription());
}

}  // namespace

FailOverMail::FailOverMail(const InstallFolder& home) : primary_(home), secondary_(home) {}

void FailOverMail::Send(const MailMessage& message, const std::string& primaryServer,
                        const std::string& secondaryServer, std::vector<std::string>& rows, std::string& step) {
    // Each server completes the addresses with its own default domain, so
    // each gets them as the caller gave them.
    step = "Primary";
    MailMessage primaryCopy = message;
    if (primary_.Send(primaryCopy, primaryServer, rows)) return;
    if (secondaryServer.empty()) throw MailFailure(primary_);
    step = "Secondary";
    MailMessage secondaryCopy = message;
    secondaryCopy.Recipients =
        UndeliveredRecipients(message.Recipients, message.OnePerRecipient, primary_.DeliveredSubmissions());
    if (!secondary_.Send(secondaryCopy, secondaryServer, rows)) throw MailFailure(secondary_);
}

}  // namespace pellora
