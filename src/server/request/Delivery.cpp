#include "server/request/Delivery.h"

#include "common/Error.h"
#include "server/format/TempFiles.h"
#include "server/mail/Mail.h"
#include "server/request/RequestText.h"

namespace pellora {
namespace {

PelloraError MailFailure(const Mail& mail) {
    return PelloraError(mail.ErrorNumber(), mail.ErrorSource(), mail.ErrorDescription());
}

// The message as every mail server gets it; each completes the addresses
// with its own default domain, so each gets them as the request gave them.
class Delivery {
public:
    Delivery(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
             const Composition& composition, RequestTrail& trail)
        : home_(home), settings_(settings), trail_(trail) {
        const SendMailArguments& a = request.Arguments;
        message_ = MailMessage{a.Recipients,     a.CopyRecipients,      a.BlindCopyRecipients,
                               a.ReplyTo,        a.FromAddress,         a.Subject,
                               composition.Body, request.MessageFormat == ResultFormat::Html,
                               composition.Attachments, trail.InlineImages, a.OnePerRecipient,
                               a.Importance,     ExceptionModeOf(a.ExceptionMode)};
        const std::string redirect = settings.GetSetting("RedirectAllEmailTo");
        if (!IsBlankText(redirect)) {
            message_.Recipients = redirect;
            message_.CopyRecipients.clear();
            message_.BlindCopyRecipients.clear();
        }
    }

    // Fills `rows` (which starts as one empty row) with a row per failed address.
    void Send(ResultList& rows) {
        trail_.Step = "Primary";
        Mail primary(home_);
        if (SendThrough(primary, settings_.GetSetting("PrimaryMailServer"), rows)) return;
        const std::string secondaryServer = settings_.GetSetting("SecondaryMailServer");
        if (secondaryServer.empty()) throw MailFailure(primary);
        trail_.Step = "Secondary";
        Mail secondary(home_);
        if (!SendThrough(secondary, secondaryServer, rows)) throw MailFailure(secondary);
    }

private:
    // "DEFAULT" (any case) takes the setting; a blank setting stops at the first failure.
    ExceptionMode ExceptionModeOf(const std::string& argument) const {
        if (!EqualsIgnoreCase(argument, "DEFAULT")) return ParseExceptionMode(argument);
        return ParseExceptionMode(settings_.GetSetting("ExceptionMode"));
    }

    bool SendThrough(Mail& mail, const std::string& mailServer, ResultList& rows) const {
        MailMessage copy = message_;
        return mail.Send(copy, mailServer, rows);
    }

    const InstallFolder& home_;
    const INIFile& settings_;
    RequestTrail& trail_;
    MailMessage message_;
};

}  // namespace

void CleanUpQuietly(const InstallFolder& home, const RequestTrail& trail) {
    if (trail.Guid.empty()) return;  // nothing is written before the GUID exists
    try {
        CleanUpTempFiles(home, trail.Guid, trail.InlineImages);
    } catch (const std::exception&) {
    }
}

ResultList DirectOutput(const InstallFolder& home, const ResolvedRequest& request, const Composition& composition,
                        RequestTrail& trail) {
    trail.Step = "Direct Output";
    const std::string& output = request.Arguments.AttachResults ? composition.AttachmentText : composition.Body;
    ResultList rows;
    if (!output.empty()) rows = request.Mode == CallMode::ResultSet ? ResultSetRows(output) : ResultList{output};
    CleanUpQuietly(home, trail);
    return rows;
}

bool NoMailWhenEmpty(const ResolvedRequest& request, const INIFile& settings) {
    switch (request.WhenEmpty) {
        case EmailWhenEmpty::Never: return true;
        case EmailWhenEmpty::Always: return false;
        case EmailWhenEmpty::BySetting: break;
    }
    return settings.GetSetting("EmailWhenQueryEmpty") == "0";  // blank counts as "1"
}

ResultList MailComposition(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                           const Composition& composition, RequestTrail& trail) {
    ResultList rows{""};
    Delivery delivery(home, request, settings, composition, trail);
    trail.Step = "Is Merge";
    delivery.Send(rows);  // without a merge, the request is one message
    trail.Step = "Cleanup Loop";

    trail.Step = "Cleanup Main";
    CleanUpTempFiles(home, trail.Guid, trail.InlineImages);
    if (rows.size() > 1)
        rows.back() = "Mail sent with errors";
    else
        rows = {"Mail sent"};
    return rows;
}

}  // namespace pellora
