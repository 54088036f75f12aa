#include "server/request/QueueStage.h"

#include "server/request/BodyPieces.h"
#include "common/Error.h"
#include "common/TextTools.h"
#include "server/mail/Mail.h"
#include "server/queue/MessageDetails.h"
#include "server/format/TempFiles.h"
#include "server/queue/QueueItem.h"
#include "server/schedule/ScheduleBatchStarter.h"

#include <memory>
#include <optional>

namespace pellora {
namespace {

std::string FormatText(ResultFormat format) { return format == ResultFormat::Html ? "html" : "text"; }

// The message details of the request, written once and kept for the
// default-queue filters and the batch's delivery.
class DetailsFile {
public:
    // Keeps references only, so the four objects must outlive it.
    DetailsFile(const InstallFolder& home, const ResolvedRequest& request, const Composition& composition,
                const RequestTrail& trail)
        : home_(home), request_(request), composition_(composition), trail_(trail) {}

    // Writes the details at the first call and returns the same document's node later. The node
    // belongs to document_ and is valid only as long as this object lives.
    pugi::xml_node Details() {
        if (!document_) document_ = SaveMessageDetails(home_, trail_.Guid, Describe());
        return document_->document_element().child("details");
    }

private:
    MessageDetails Describe() const {
        const SendMailArguments& a = request_.Arguments;
        MessageDetails d;
        d.Recipients = a.Recipients;
        d.Subject = a.Subject;
        // message.xml holds the body as one text.
        d.Message = composition_.Body.Whole();
        d.CopyRecipients = a.CopyRecipients;
        d.BlindCopyRecipients = a.BlindCopyRecipients;
        // The files the mail would have carried: the results attachment in
        // Temp/<GUID> and the caller's files, zipped when asked.
        std::vector<std::string> files;
        for (const std::string& file : composition_.Attachments)
            if (!IsBlankText(file)) files.push_back(file);
        d.Attachments = JoinText(files, ";");
        d.FromAddress = a.FromAddress;
        d.MessageFormat = FormatText(request_.MessageFormat);
        d.InlineImages = trail_.InlineImages;
        d.ZipAttachments = a.ZipAttachments;
        d.ZipDefinition = a.ZipDefinition;
        // Without a calling session (SPID 0: the command line) there is nothing to look up.
        d.CallingSql = request_.Database && a.SPID != 0 ? request_.Database->GetCallingSQL(a.SPID) : kNotAvailable;
        d.Query = a.Query;
        d.Importance = a.Importance;
        d.ReplyTo = a.ReplyTo;
        return d;
    }

    const InstallFolder& home_;
    const ResolvedRequest& request_;
    const Composition& composition_;
    const RequestTrail& trail_;
    std::unique_ptr<pugi::xml_document> document_;
};

// The request's message as it would be mailed at once, through the primary
// mail server: what the queue may carry must be sendable.
MailMessage MessageOf(const ResolvedRequest& request, const INIFile& settings, const Composition& composition) {
    const SendMailArguments& a = request.Arguments;
    MailMessage message;
    message.Recipients = a.Recipients;
    message.CopyRecipients = a.CopyRecipients;
    message.BlindCopyRecipients = a.BlindCopyRecipients;
    message.ReplyTo = a.ReplyTo;
    message.FromAddress = a.FromAddress;
    message.Subject = a.Subject;
    PutBody(composition.Body, message);
    message.Html = request.MessageFormat == ResultFormat::Html;
    message.OnePerRecipient = a.OnePerRecipient;
    message.Importance = a.Importance;
    RedirectAll(message, settings.GetSetting("RedirectAllEmailTo"));
    return message;
}

// Raises what sending `message` at once would have raised.
void CheckSendable(Mail& mail, MailMessage message, const INIFile& settings) {
    if (!mail.Check(message, settings.GetSetting("PrimaryMailServer")))
        throw PelloraError(mail.ErrorNumber(), mail.ErrorSource(), mail.ErrorDescription());
}

QueueArguments QueueArgumentsOf(const ResolvedRequest& request, const std::string& queueName) {
    const SendMailArguments& a = request.Arguments;
    QueueArguments queued;
    // Assigns only the QueuedMail part of the object. The values are matched by position, so their
    // order must follow that type's fields.
    queued.QueuedMail::operator=({a.CopyRecipients, a.BlindCopyRecipients, FormatText(request.MessageFormat), a.Subject,
                                  a.FromAddress, a.SqlServer, a.ReplyTo, a.ExceptionMode});
    queued.Queue = queueName;
    queued.QueueDefinition = a.QueueDefinition;
    queued.Recipients = a.Recipients;
    return queued;
}

}  // namespace

bool QueueComposition(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                      const Composition& composition, RequestTrail& trail) {
    DetailsFile details(home, request, composition, trail);
    std::optional<std::string> queueName;
    if (!request.Arguments.Queue.empty())
        queueName = request.Arguments.Queue;
    else
        queueName = ChooseDefaultQueue(home, settings.GetSetting("Queues"), [&] { return details.Details(); },
                                       trail.Step);
    if (!queueName) return false;
    // Refused now with the error it would get sent at once, rather than
    // failing its batch at delivery, for everyone in it.
    trail.Step = "Check Queued Mail";
    Mail mail(home);
    const MailMessage message = MessageOf(request, settings, composition);
    CheckSendable(mail, message, settings);
    trail.Step = "Save Before Queue";
    details.Details();
    trail.Step = "Queue";
    QueueArguments queued = QueueArgumentsOf(request, *queueName);
    queued.CheckUnit = [&](const QueuedUnit& unit) {
        MailMessage digest = message;  // the digest's own subject and recipient
        if (!RedirectAll(digest, settings.GetSetting("RedirectAllEmailTo"))) digest.Recipients = unit.Recipient;
        digest.Subject = unit.Title;
        CheckSendable(mail, digest, settings);
    };
    const std::unique_ptr<QueueStore> store = OpenQueueStore(home);
    QueueItem(home, *store, queued, trail.Guid, MakeBatchStarter(home));
    // A store that took the files along leaves nothing here to keep.
    if (!store->KeepsFilesInTemp()) try {
            CleanUpTempFiles(home, trail.Guid, trail.InlineImages);
        } catch (const std::exception&) {
            // Not queued by this folder any more: the daemon's sweep takes it.
        }
    return true;
}

}  // namespace pellora
