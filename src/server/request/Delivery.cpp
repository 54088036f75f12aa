#include "server/request/Delivery.h"

#include "common/Error.h"
#include "server/format/HTMLGrid.h"
#include "server/format/TempFiles.h"
#include "server/history/RequestHistory.h"
#include "server/mail/FailOverMail.h"
#include "server/mail/MailAddresses.h"
#include "server/request/BodyPieces.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

namespace pellora {
namespace {

// The message as the request composed it, sent through the two mail servers
// of the request's settings.
class Delivery {
public:
    Delivery(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
             const Composition& composition, RequestTrail& trail)
        : settings_(settings), trail_(trail), mail_(home) {
        const SendMailArguments& a = request.Arguments;
        message_ = MailMessage{a.Recipients,     a.CopyRecipients,      a.BlindCopyRecipients,
                               a.ReplyTo,        a.FromAddress,         a.Subject,
                               {},               request.MessageFormat == ResultFormat::Html,
                               composition.Attachments, trail.InlineImages, a.OnePerRecipient,
                               a.Importance,     ExceptionModeOf(a.ExceptionMode), a.MessageIdLeft};
        PutBody(composition.Body, message_);
        RedirectAll(message_, settings.GetSetting("RedirectAllEmailTo"));
    }

    // Each merge row replaces its placeholders in the whole body text.
    void TakeBodyWhole() {
        if (!message_.BodyPieces) return;
        message_.Body = message_.BodyPieces->Whole();
        message_.BodyPieces.reset();
    }

    // The message before any merge.
    const MailMessage& Template() const { return message_; }

    // Fills `rows` (which ends with an empty row) with a row per failed address.
    void Send(const MailMessage& message, ResultList& rows) {
        // What went out counts even when a later message of a merge fails.
        struct CountBytes {
            ~CountBytes() {
                trail.BytesMailed = mail.BytesSubmitted();
                trail.MessagesMailed = mail.MessagesSubmitted();
            }
            RequestTrail& trail;
            const FailOverMail& mail;
        } count{trail_, mail_};
        mail_.Send(message, settings_.GetSetting("PrimaryMailServer"), settings_.GetSetting("SecondaryMailServer"),
                   rows, trail_.Step);
    }

private:
    // "DEFAULT" (any case) takes the setting; a blank setting stops at the first failure.
    ExceptionMode ExceptionModeOf(const std::string& argument) const {
        if (!EqualsIgnoreCase(argument, "DEFAULT")) return ParseExceptionMode(argument);
        return ParseExceptionMode(settings_.GetSetting("ExceptionMode"));
    }

    const INIFile& settings_;
    RequestTrail& trail_;
    FailOverMail mail_;
    MailMessage message_;
};

// The image files made from one row's values, removed once its message is
// sent or has failed: a long merge keeps no more than one row's images.
struct RowImages {
    RowImages() = default;
    RowImages(const RowImages&) = delete;
    RowImages& operator=(const RowImages&) = delete;
    ~RowImages() {
        for (const std::string& path : Paths) try {
                DeleteFile(path);
            } catch (const std::exception&) {
            }
    }
    std::vector<std::string> Paths;
};

// What the history keeps of a merge: the messages as merged, not the template.
void RecordMerged(const MailMessage& message, RequestTrail& trail) {
    if (trail.MessagesMerged == 0)
        trail.FirstMergedSubject = message.Subject;
    else if (message.Subject != trail.FirstMergedSubject)
        trail.MergedSubjectsDiffer = true;
    ++trail.MessagesMerged;
    trail.RecipientsMerged += CountRecipients(message.Recipients, message.CopyRecipients, message.BlindCopyRecipients);
}

bool HasAddress(const std::string& list) {
    for (const std::string& entry : SplitText(list, kListSeparator))
        if (!IsBlankText(entry)) return true;
    return false;
}

std::string RowsSentBefore(std::size_t row) {
    if (row == 1) return "No merge row before it was sent.";
    if (row == 2) return "Merge row 1 before it was sent.";
    return "Merge rows 1 to " + std::to_string(row - 1) + " before it were sent.";
}

// One message per merge row, in row order, each sent once. A row that fails
// ends the loop in "stop" mode, naming the row and what was sent before it;
// in "continue" mode it becomes an exception row and the loop goes on.
void SendMergedRows(const InstallFolder& home, Delivery& delivery, const RowSet& rows, const MergeFields& fields,
                    ResultList& exceptions, RequestTrail& trail) {
    const MailMessage& unmerged = delivery.Template();
    const bool stop = unmerged.OnFailure == ExceptionMode::Stop;
    trail.Merged = true;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        const std::size_t number = row + 1;
        RowImages rowImages;
        try {
            MailMessage message = unmerged;
            MergeRow(home, rows, row, fields, message, rowImages.Paths);
            if (!message.MessageIdLeft.empty()) message.MessageIdLeft += ".row" + std::to_string(number);
            if (HasAddress(unmerged.Recipients) && !HasAddress(message.Recipients))
                throw PelloraError(kErrorMergeRowWithoutRecipient, MessageSource(),
                                   "The To address is empty once the placeholders are replaced.");
            delivery.Send(message, exceptions);
            RecordMerged(message, trail);
        } catch (const PelloraError& e) {
            const std::string failure = "Merge row " + std::to_string(number) + " was not sent: " + e.Description();
            if (stop) throw PelloraError(e.Number(), e.Source(), failure + "\r\n" + RowsSentBefore(number));
            exceptions.back() = OnOneLine("Error emailing to merge row " + std::to_string(number) + ". " + e.Description());
            exceptions.emplace_back();
        }
        trail.Step = "Cleanup Loop";
    }
}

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
    // Returned as rows, the body is whole anyway.
    const std::string body = request.Arguments.AttachResults ? std::string() : composition.Body.Whole();
    const std::string& output = request.Arguments.AttachResults ? composition.AttachmentText : body;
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
                           const Composition& composition, const std::optional<BatchResults>& batch,
                           const MergeDelimiters& delimiters, RequestTrail& trail) {
    ResultList rows{""};
    Delivery delivery(home, request, settings, composition, trail);
    trail.Step = "Is Merge";
    const std::shared_ptr<const RowSet> mergeRows = MergeRows(request.Arguments, batch);
    if (mergeRows && mergeRows->RowCount() > 0) {
        const MergeFields fields{delimiters, HTMLEncodeFlag(settings.GetSetting("EncodeHTML"))};
        delivery.TakeBodyWhole();
        SendMergedRows(home, delivery, *mergeRows, fields, rows, trail);
    } else {
        delivery.Send(delivery.Template(), rows);  // one message, placeholders as written
        trail.Step = "Cleanup Loop";
    }

    trail.Step = "Cleanup Main";
    CleanUpTempFiles(home, trail.Guid, trail.InlineImages);
    if (rows.size() > 1)
        rows.back() = "Mail sent with errors";
    else
        rows = {"Mail sent"};
    return rows;
}

}  // namespace pellora
