#include "server/request/Message.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "server/request/BatchStage.h"
#include "server/request/Composition.h"
#include "server/request/ContentStage.h"
#include "server/request/Delivery.h"
#include "server/request/MergeFromQuery.h"
#include "server/request/QueueStage.h"
#include "server/request/RequestErrors.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"

#include <optional>
#include <system_error>

namespace pellora {
namespace {

// One run of the pipeline: resolve, run the batch, compose, then return,
// queue or mail. The trail belongs to the Message, whose failure handler needs it.
ResultList RunRequest(const InstallFolder& home, const SendMailArguments& arguments, RequestTrail& trail) {
    trail.Step = "Check Arguments";
    RefuseNulCharacters(arguments);
    trail.Step = "Create DOMs";
    MergeDelimiters delimiters;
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
    std::optional<BatchResults> batch;
    if (!request.Arguments.Query.empty()) batch = RunBatch(home, request, settings, trail);
    Composition composition = StartComposition(request);
    PlaceResults(request, batch, composition, trail);
    StyleComposition(home, request, settings, batch, composition, trail);
    if (request.Mode != CallMode::Mail) return DirectOutput(home, request, composition, trail);

    if (!composition.HasRows && NoMailWhenEmpty(request, settings)) {
        CleanUpQuietly(home, trail);
        return {"No results to send"};
    }
    AttachFiles(home, request, settings, batch, composition, trail);
    if (QueueComposition(home, request, settings, composition, trail))
        return {"Mail Queued"};  // the files stay for the later delivery
    return MailComposition(home, request, settings, composition, batch, delimiters, trail);
}

}  // namespace

Message::Message(InstallFolder home) : home_(std::move(home)) {}

ResultList Message::SendMailMSSQL(const SendMailArguments& arguments) {
    trail_ = RequestTrail{};
    std::optional<PelloraError> failure;
    try {
        return RunRequest(home_, arguments, trail_);
    } catch (const PelloraError& e) {
        failure.emplace(e);
    } catch (const std::system_error& e) {
        failure.emplace(e.code().value(), MessageSource(), e.what());
    } catch (const std::exception& e) {
        failure.emplace(kErrorUnexpected, MessageSource(), e.what());
    }
    failure->AppendStep(trail_.Step);
    CleanUpQuietly(home_, trail_);
    if (arguments.NoOutput) return {};
    throw *failure;
}

}  // namespace pellora
