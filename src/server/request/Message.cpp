/*
 * Runs one request from its raw arguments to result rows, a queued entry or sent mail. RunRequest
 * takes the stages in a fixed order, handing on the settings, the resolved request, the batch
 * results and the composition, while each stage leaves its progress in the shared trail.
 * SendMailMSSQL wraps that run: it resets the trail, turns a standard exception into a
 * PelloraError carrying the step under way, cleans up and writes the history entry for success and
 * failure alike.
 */
#include "server/request/Message.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "common/TextTools.h"
#include "server/history/RequestHistory.h"
#include "server/request/BatchStage.h"
#include "server/request/Composition.h"
#include "server/request/ContentStage.h"
#include "server/request/Delivery.h"
#include "server/request/MergeFromQuery.h"
#include "server/request/QueueStage.h"
#include "server/request/RequestErrors.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"
#include "server/settings/SettingsFileCache.h"

#include <chrono>
#include <optional>
#include <system_error>

namespace pellora {
namespace {

// One run of the pipeline: resolve, run the batch, compose, then return,
// queue or mail. The trail belongs to the Message, whose failure handler needs it.
ResultList RunRequest(const InstallFolder& home, const SendMailArguments& arguments, RequestTrail& trail) {
    trail.Step = "Check Arguments";
    // Comes before any argument is used, so a refused request has no GUID and has run no query
    // yet.
    RefuseNulCharacters(arguments);
    trail.Step = "Create DOMs";
    MergeDelimiters delimiters;
    // Zero, the default, or a negative number means no merge, and the delimiters then go on to the
    // later stages as constructed.
    if (arguments.MergeFromQuery > 0) {
        trail.Step = "Init MergeFromQuery";
        delimiters = InitMergeFromQuery(home, arguments);
    }
    trail.Step = "Generate GUID";
    trail.Guid = GenerateGUID();
    trail.Step = "Load INI";
    INIFile settings(home);
    settings.LoadSQLIni(arguments.SqlServer);
    ResolvedRequest request = ResolveRequest(home, arguments, settings, trail);

    if (!request.Arguments.ContentPath.empty())
        RunContentPath(home, settings, request, delimiters, trail);
    // Stays without a value when there is no query, which is how the later stages can tell "no
    // batch" from a batch that returned nothing.
    std::optional<BatchResults> batch;
    if (!request.Arguments.Query.empty()) batch = RunBatch(home, request, settings, trail);
    Composition composition = StartComposition(request, batch, trail);
    EmbedCallerDirectives(home, request, settings, composition, trail);
    PlaceResults(request, batch, composition, trail);
    StyleComposition(home, request, settings, batch, composition, trail);
    // Output modes leave here, so the empty-result rule, the attachments, the queue and the mail
    // below apply to CallMode::Mail alone.
    if (request.Mode != CallMode::Mail) {
        trail.Result = kResultOutput;
        return DirectOutput(home, request, composition, trail);
    }

    // Decided before attaching and queueing, so a request dropped for having no rows is not queued
    // either.
    if (!composition.HasRows && NoMailWhenEmpty(request, settings)) {
        CleanUpQuietly(home, trail);
        trail.Result = kResultNotSent;
        return {"No results to send"};
    }
    AttachFiles(home, request, settings, batch, composition, trail);
    if (QueueComposition(home, request, settings, composition, trail)) {
        trail.Result = kResultQueued;
        return {"Mail Queued"};  // the files stay for the later delivery
    }
    ResultList rows = MailComposition(home, request, settings, composition, batch, delimiters, trail);
    trail.Result = kResultSent;
    return rows;
}

// A merge is recorded as its messages went out: the first one's subject,
// saying when the others differ, and all of their recipients.
std::string SubjectOf(const SendMailArguments& arguments, const RequestTrail& trail) {
    // Three merged messages, the first with subject "Hi" and another differing, give "Hi (the
    // first of 3 subjects)". A merge that sent nothing falls back to the request's own subject.
    if (!trail.Merged || trail.MessagesMerged == 0) return arguments.Subject;
    if (!trail.MergedSubjectsDiffer) return trail.FirstMergedSubject;
    return trail.FirstMergedSubject + " (the first of " + std::to_string(trail.MessagesMerged) + " subjects)";
}

// What the history keeps of a request: never the body, the query or a secret.
HistoryEntry HistoryOf(const SendMailArguments& arguments, const RequestTrail& trail,
                       std::chrono::system_clock::time_point start, std::int32_t errorNumber) {
    const auto now = std::chrono::system_clock::now();
    // The start is kept in whole seconds since the epoch but the run time in milliseconds. A
    // non-zero error number outranks whatever result the trail already holds.
    return HistoryEntry{std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count(),
                        arguments.SqlServer,
                        arguments.CallingUser,
                        SubjectOf(arguments, trail),
                        trail.Merged ? trail.RecipientsMerged
                                     : CountRecipients(arguments.Recipients, arguments.CopyRecipients,
                                                       arguments.BlindCopyRecipients),
                        errorNumber != 0 ? kResultFailed : trail.Result,
                        errorNumber,
                        trail.BytesMailed,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(),
                        static_cast<std::int64_t>(trail.MessagesMailed)};
}

}  // namespace

Message::Message(InstallFolder home) : home_(std::move(home)) {}

ResultList Message::SendMailMSSQL(const SendMailArguments& arguments) {
    // Without this reset, a second call on the same Message would inherit the GUID, step and
    // counts of the first.
    trail_ = RequestTrail{};
    const SettingsCheckScope settingsChecks;  // one check of the settings files for the whole request
    const auto start = std::chrono::system_clock::now();
    std::optional<PelloraError> failure;
    try {
        ResultList rows = RunRequest(home_, arguments, trail_);
        RecordQuietly(home_, HistoryOf(arguments, trail_, start, 0));
        return rows;
    } catch (const PelloraError& e) {
        failure.emplace(e);
    } catch (const std::system_error& e) {
        // std::system_error derives from std::exception, so this handler must stand before the
        // general one, or the system's error code would be replaced by kErrorUnexpected.
        failure.emplace(e.code().value(), MessageSource(), e.what());
    } catch (const std::exception& e) {
        failure.emplace(kErrorUnexpected, MessageSource(), e.what());
    }
    // The step is added before the clean-up, while the trail still names the one that failed.
    failure->AppendStep(trail_.Step);
    CleanUpQuietly(home_, trail_);
    RecordQuietly(home_, HistoryOf(arguments, trail_, start, failure->Number()));
    // Tested only after the history is written, so a failure hidden from the caller is still
    // recorded.
    if (arguments.NoOutput) return {};
    throw *failure;
}

}  // namespace pellora
