#include "server/request/BatchStage.h"

#include "common/Error.h"
#include "server/format/HTMLGrid.h"
#include "server/query/QueryErrors.h"
#include "server/render/ResultRenderer.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/settings/Definitions.h"

#include <optional>

namespace pellora {
namespace {

constexpr std::int16_t kDefaultTimeout = 30;
constexpr std::int16_t kDefaultWidth = 0;

void CheckTokens(const ResolvedRequest& request, RequestTrail& trail) {
    trail.Step = "Process Tokens";
    if (ContainsProhibitedToken(request.Arguments.Query, request.ProhibitedTokens))
        throw PelloraError(kErrorProhibitedToken, ServerSource("Message", "SendSQLMail"),
                           "Query contains a prohibited token");
}

void ResolveTimeoutAndWidth(ResolvedRequest& request, const INIFile& settings, RequestTrail& trail) {
    trail.Step = "Timeout, Width";
    SendMailArguments& a = request.Arguments;
    if (a.Timeout < 0) a.Timeout = NumericSettingOr("Timeout", settings.GetSetting("Timeout"), kDefaultTimeout);
    if (a.Width < 0) a.Width = NumericSettingOr("Width", settings.GetSetting("Width"), kDefaultWidth);
    if (request.GridFormat() == ResultFormat::Html && !a.Separator.empty())
        throw PelloraError(kErrorSeparatorWithHtml, MessageSource(),
                           "Cannot use format HTML with column separator `" + a.Separator + "`");
}

std::optional<pugi::xml_document> FormatDefinition(const InstallFolder& home, const SendMailArguments& a,
                                                   ResultFormat format) {
    std::optional<pugi::xml_document> definition;
    switch (format) {
        case ResultFormat::Pdf: definition.emplace(GetDef(home, a.PDFDefinition, "PDF")); break;
        case ResultFormat::Xls: definition.emplace(GetDef(home, a.XLSDefinition, "XLS")); break;
        case ResultFormat::Doc: definition.emplace(GetDef(home, a.DOCDefinition, "DOC")); break;
        case ResultFormat::Text:
        case ResultFormat::Html: break;
    }
    return definition;
}

RenderOptions RenderOptionsOf(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                              const std::string& guid, const pugi::xml_document* definition) {
    const SendMailArguments& a = request.Arguments;
    RenderOptions render;
    render.Format = request.GridFormat();
    render.NoHeader = a.NoHeader;
    render.Width = a.Width;
    render.Separator = a.Separator;
    render.AttachResults = a.AttachResults;
    render.MailMode = request.Mode == CallMode::Mail;
    render.HTMLEncode = static_cast<std::int16_t>(HTMLEncodeFlag(settings.GetSetting("EncodeHTML")));
    render.GUID = guid;
    render.MergeFromQuery = a.MergeFromQuery;
    render.Definition = definition;
    render.Home = home;
    return render;
}

}  // namespace

BatchResults RunBatch(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      RequestTrail& trail) {
    CheckTokens(request, trail);
    ResolveTimeoutAndWidth(request, settings, trail);
    const std::optional<pugi::xml_document> definition =
        FormatDefinition(home, request.Arguments, request.GridFormat());
    ResultRenderer renderer(RenderOptionsOf(home, request, settings, trail.Guid, definition ? &*definition : nullptr),
                            trail.InlineImages);

    trail.Step = "Exec SQL";
    const SendMailArguments& a = request.Arguments;
    BatchResults batch;
    batch.Ran = request.Database->ExecSQL(a.Query, {a.DbUse, a.SetUser, a.Timeout, a.EchoError}, renderer);
    batch.Results = renderer.TakeResultsets();
    batch.Document = renderer.ParentDoc();
    return batch;
}

}  // namespace pellora
