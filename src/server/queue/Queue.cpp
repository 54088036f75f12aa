/*
 * Delivers or drops one batch of the queue file while holding its lock. RunGuarded opens and
 * parses the queue, runs the given work and passes failures to FailBatch. ProcessQueue finds the
 * batch, has DeliverBatch build and mail one digest per task, then removes the batch and writes
 * the queue back; ClearQueue does the same without mailing. step_ is updated ahead of each stage,
 * because a failure's source is built from it. Units refer to their message.xml by GUID, so those
 * files must stay until the whole batch is sent.
 */
#include "server/queue/Queue.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/format/BodyContent.h"
#include "server/format/TempFiles.h"
#include "server/mail/FailOverMail.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/ScheduleTask.h"
#include "server/settings/INIFile.h"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace pellora {
namespace {

std::string Attribute(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }

// The entries of a ";"-joined list that name something: joined lists of
// several units carry empty pieces ("a;", ";b").
std::vector<std::string> ListEntries(const std::string& list) {
    std::vector<std::string> entries;
    for (const std::string& entry : SplitText(list, ";"))
        if (!IsBlankText(entry)) entries.push_back(entry);
    return entries;
}

std::string JoinedEntries(const std::string& list) { return JoinText(ListEntries(list), ";"); }

std::string UnitHeader(const std::string& subject, const std::string& date, bool html, bool first) {
    if (html)
        return std::string(first ? "" : "<br><hr class=qmsg><br>") + "<b><span class=qsubject>" + subject +
               "</span></b><br><span class=qdate>" + date + "</span>";
    return std::string(first ? "" : "\r\n\r\n") + subject + "\r\n" + date;
}

// The returned node is only a handle into `document`, so the caller must keep that document alive
// while reading it.
pugi::xml_node LoadDetails(const InstallFolder& home, const std::string& guid, pugi::xml_document& document) {
    const std::filesystem::path file = RequestFolder(home, guid, ServerSource("Queue", "ProcessQueue")) / "message.xml";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw PelloraError(kErrorDetailsMissing, ServerSource("Queue", "ProcessQueue"),
                           "Cannot find file " + file.string());
    document.load_file(file.c_str(), pugi::parse_default, pugi::encoding_utf8);
    const pugi::xml_node details =
        document.find_node([](const pugi::xml_node& node) { return std::string_view(node.name()) == "details"; });
    if (!details)
        throw PelloraError(kErrorDetailsElementMissing, ServerSource("Queue", "ProcessQueue"),
                           "Details element not found. File " + file.string());
    return details;
}

int UnitImportance(const pugi::xml_node& details) {
    const std::string text = std::string(TrimSpaces(Attribute(details, "importance")));
    // A missing, blank or non-numeric value counts as 1, as does "2x", where strtol stops before
    // the end. A written 0 stays 0.
    if (text.empty()) return 1;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' ? static_cast<int>(value) : 1;
}

void AddUnit(const InstallFolder& home, const pugi::xml_node& unit, Digest& digest) {
    const std::string guid = Attribute(unit, "guid");
    digest.Guids.push_back(guid);
    pugi::xml_document document;
    const pugi::xml_node details = LoadDetails(home, guid, document);
    digest.Importance = std::max(digest.Importance, UnitImportance(details));
    const ResultFormat format = digest.Html ? ResultFormat::Html : ResultFormat::Text;
    // Body.empty() is evaluated before the header is joined, so only a header that opens the mail
    // goes without a separator; a task body in front of it brings one.
    JoinContent(digest.Body, UnitHeader(Attribute(details, "subject"), Attribute(unit, "date"), digest.Html,
                                        digest.Body.empty()),
                format);
    JoinContent(digest.Body, Attribute(details, "message"), format);
    for (const std::string& file : ListEntries(Attribute(details, "attachments"))) digest.Attachments.push_back(file);
    for (const std::string& image : ListEntries(Attribute(details, "inlineimages")))
        digest.InlineImages.push_back(image);
}

// "DEFAULT" (any case) takes the server's setting; a blank one stays "DEFAULT".
std::string TaskExceptionMode(const pugi::xml_node& task, const INIFile& settings) {
    const pugi::xml_attribute attribute = task.attribute("exceptionmode");
    const std::string mode = attribute ? attribute.value() : "DEFAULT";
    if (UpperText(mode) != "DEFAULT") return mode;
    const std::string setting = settings.GetSetting("ExceptionMode");
    return IsBlankText(setting) ? "DEFAULT" : setting;
}

MailMessage DigestMessage(const pugi::xml_node& task, Digest digest, const INIFile& settings) {
    MailMessage message;
    message.Recipients = Attribute(task, "recipient");
    message.CopyRecipients = JoinedEntries(Attribute(task, "copyrecipients"));
    message.BlindCopyRecipients = JoinedEntries(Attribute(task, "blindcopyrecipients"));
    message.ReplyTo = Attribute(task, "replyto");
    message.FromAddress = Attribute(task, "fromaddress");
    message.Subject = std::move(digest.Subject);
    message.Body = std::move(digest.Body);
    message.Html = digest.Html;
    message.Attachments = std::move(digest.Attachments);
    message.InlineImages = std::move(digest.InlineImages);
    message.Importance = static_cast<std::int16_t>(digest.Importance);
    message.OnFailure = ParseExceptionMode(TaskExceptionMode(task, settings));
    const std::string redirect = settings.GetSetting("RedirectAllEmailTo");
    // The redirect comes last so that it overrides the lists set above: the mail goes to the
    // redirect setting's recipients alone, with no copies. The reply and sender addresses remain
    // those of the task.
    if (!IsBlankText(redirect)) {
        message.Recipients = redirect;
        message.CopyRecipients.clear();
        message.BlindCopyRecipients.clear();
    }
    return message;
}

pugi::xml_node FindBatch(const pugi::xml_node& root, const std::string& id) {
    for (pugi::xml_node batch : root.children("batch"))
        if (id == Attribute(batch, "runat")) return batch;
    throw PelloraError(kErrorNoSuchBatch, ServerSource("Queue", "GetBatch"),
                       "Queue file does not have a batch with ID " + id);
}

void SetAttribute(pugi::xml_node node, const char* name, const std::string& value) {
    // An attribute already there is reused, so a batch that fails twice carries the latest error
    // rather than two attributes of one name.
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute = value.c_str();
}

// The queue opened for one operation: the lock, the text and its document.
struct OpenQueue {
    std::unique_ptr<QueueHandle> Handle;
    pugi::xml_document Document;
    pugi::xml_node Root;     // empty until the text parsed
    pugi::xml_node Batch;    // empty until found
};

// Every failure ends here: the batch (when found) is marked, the document
// (when parsed) written back, and the failure raised with the step.
[[noreturn]] void FailBatch(OpenQueue& queue, const std::string& step, std::int32_t number,
                            const std::string& description, bool markBatch, LocalTime now) {
    if (markBatch && queue.Batch) {
        SetAttribute(queue.Batch, "error", description);
        SetAttribute(queue.Batch, "errordate", GeneralDateTime(now));
    }
    // Root is empty when the text did not parse, so an unreadable queue file is not overwritten. A
    // failure of this write is swallowed so that the first failure is the one raised.
    if (queue.Root && queue.Handle) try {
            queue.Handle->Replace(QueueText(queue.Document));
        } catch (const std::exception&) {
        }
    throw PelloraError(number, ServerSource("Message", "t:" + step), description);
}

template <typename Work>
std::vector<std::string> RunGuarded(const InstallFolder& home, std::string& step, bool markBatch,
                                    const LocalClock& clock, Work work) {
    OpenQueue queue;
    std::optional<PelloraError> failure;
    try {
        step = "GetHandle";
        // The store is gone by the time FailBatch runs, while the handle in `queue` is still in
        // use there; the handle must therefore work without its store.
        FileQueueStore store = InstallationQueue(home);
        queue.Handle = store.Lock();
        const std::string text = queue.Handle->Read();
        step = "LoadXML";
        // Gives a parse failure its own number; the general handler below would report it as
        // unexpected.
        try {
            queue.Root = ParseQueue(queue.Document, text);
        } catch (const QueueFault& e) {
            throw PelloraError(kErrorQueueUnreadable, ServerSource("Queue", "LoadXML"), e.what());
        }
        return work(queue);
    } catch (const PelloraError& e) {
        failure.emplace(e);
    } catch (const std::system_error& e) {
        failure.emplace(e.code().value(), "", e.what());
    } catch (const std::exception& e) {
        failure.emplace(kErrorUnexpected, "", e.what());
    }
    // Reached only with `failure` set, outside the handlers and with the queue still open. The
    // number and description are kept, but the source becomes the step.
    FailBatch(queue, step, failure->Number(), failure->Description(), markBatch, clock());
}

}  // namespace

// The task's own text comes first, then the units in document order. Only the exact spelling
// "html" selects HTML; anything else is text.
Digest BuildDigest(const InstallFolder& home, const pugi::xml_node& task) {
    Digest digest;
    digest.Subject = Attribute(task, "title");
    digest.Html = Attribute(task, "format") == "html";
    JoinContent(digest.Body, Attribute(task, "body"), digest.Html ? ResultFormat::Html : ResultFormat::Text);
    for (const pugi::xml_node unit : task.children("unit")) AddUnit(home, unit, digest);
    return digest;
}

Queue::Queue(InstallFolder home, LocalClock clock) : home_(std::move(home)), clock_(std::move(clock)) {}

std::vector<std::string> Queue::ProcessQueue(const std::string& BatchID) {
    return RunGuarded(home_, step_, true, clock_, [&](OpenQueue& queue) {
        step_ = "GetBatch";
        queue.Batch = FindBatch(queue.Root, BatchID);
        std::vector<std::string> rows = DeliverBatch(queue.Batch);
        step_ = "Remove Batch";
        queue.Root.remove_child(queue.Batch);
        // After the removal the handle points at a freed node. Emptying it keeps FailBatch from
        // marking that node; if the save below fails, FailBatch tries once more to write the queue
        // without the delivered batch.
        queue.Batch = {};
        step_ = "SaveXML";
        queue.Handle->Replace(QueueText(queue.Document));
        // DeliverBatch starts with one empty row, so more than one means that sending added some.
        // The summary takes the place of the last row, and the earlier ones are returned with it.
        if (rows.size() > 1)
            rows.back() = "Queue processed with errors";
        else
            rows = {"Queue processed"};
        return rows;
    });
}

std::vector<std::string> Queue::DeliverBatch(pugi::xml_node batch) {
    std::vector<std::string> rows{""};
    std::vector<std::string> guids;
    std::vector<std::string> images;
    // One mail object per server for the whole batch: one connection each.
    FailOverMail mail(home_);
    for (pugi::xml_node task : batch.children("task")) {
        step_ = "Unit Loop";
        Digest digest = BuildDigest(home_, task);
        // Copied now because the digest is moved into the message below.
        guids.insert(guids.end(), digest.Guids.begin(), digest.Guids.end());
        images.insert(images.end(), digest.InlineImages.begin(), digest.InlineImages.end());
        step_ = "Load INI";
        INIFile settings(home_);
        settings.LoadSQLIni(Attribute(task, "sqlserver"));
        step_ = "Exception Mode";
        const MailMessage message = DigestMessage(task, std::move(digest), settings);
        mail.Send(message, settings.GetSetting("PrimaryMailServer"), settings.GetSetting("SecondaryMailServer"),
                  rows, step_);
        // The status lives in the open document. If a later task fails, FailBatch writes it back
        // with the batch; on success it goes when the batch is removed.
        SetAttribute(task, "status", "Emailed on " + GeneralDateTime(clock_()));
    }
    // Runs after the last task, since a failure in the loop above must leave the units' files for
    // another run. The images of all tasks go with the first GUID; there is one whenever images
    // exist, because AddUnit records the GUID before it reads them.
    for (const std::string& guid : guids) {
        CleanUpTempFiles(home_, guid, images);
        images.clear();  // removed with the first folder
    }
    return rows;
}

std::vector<std::string> Queue::ClearQueue(const std::string& BatchID) {
    // The false keeps a failed clearing from marking the batch with an error; a parsed document is
    // still written back.
    return RunGuarded(home_, step_, false, clock_, [&](OpenQueue& queue) {
        step_ = "GetBatch";
        queue.Batch = FindBatch(queue.Root, BatchID);
        queue.Root.remove_child(queue.Batch);
        queue.Batch = {};
        step_ = "SaveXML";
        queue.Handle->Replace(QueueText(queue.Document));
        return std::vector<std::string>{"Queue Cleared"};
    });
}

}  // namespace pellora
