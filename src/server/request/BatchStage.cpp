/*
 * Runs a request's query and hands back its rendered results with what the composition needs to
 * finish the mail. RunBatch first refuses prohibited tokens, then settles timeout and width, loads
 * a definition where the grid format has one, and only then executes the query through a
 * ResultRenderer. The BatchResults it returns owns the attachment stream and shares the output
 * budget with the request, while the renderer only borrows both through bare pointers.
 */
#include "server/request/BatchStage.h"

#include "common/Error.h"
#include "server/format/BodyContent.h"
#include "server/format/HTMLGrid.h"
#include "server/query/QueryErrors.h"
#include "server/render/ResultRenderer.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/results/MetaData.h"
#include "server/settings/Definitions.h"

#include <optional>

namespace pellora {
namespace {

constexpr std::int16_t kDefaultTimeout = 30;
constexpr std::int16_t kDefaultWidth = 0;

void CheckTokens(const ResolvedRequest& request, RequestTrail& trail) {
    trail.Step = "Process Tokens";
    // Has to come before ExecSQL: this throw is what keeps a query with such a token from reaching
    // the database.
    if (ContainsProhibitedToken(request.Arguments.Query, request.ProhibitedTokens))
        throw PelloraError(kErrorProhibitedToken, ServerSource("Message", "SendSQLMail"),
                           "Query contains a prohibited token");
}

void ResolveTimeoutAndWidth(ResolvedRequest& request, const INIFile& settings, RequestTrail& trail) {
    trail.Step = "Timeout, Width";
    SendMailArguments& a = request.Arguments;
    // A negative value means that nothing was given: -1 is replaced from the settings, while 0 is
    // kept as it stands. The same holds for Width, where 0 leaves text lines whole.
    if (a.Timeout < 0) a.Timeout = NumericSettingOr("Timeout", settings.GetSetting("Timeout"), kDefaultTimeout);
    if (a.Width < 0) a.Width = NumericSettingOr("Width", settings.GetSetting("Width"), kDefaultWidth);
    if (request.GridFormat() == ResultFormat::Html && !a.Separator.empty())
        throw PelloraError(kErrorSeparatorWithHtml, MessageSource(),
                           "Cannot use format HTML with column separator `" + a.Separator + "`");
}

std::optional<pugi::xml_document> FormatDefinition(const InstallFolder& home, const SendMailArguments& a,
                                                   ResultFormat format) {
    // Stays empty for text and HTML grids. The document formats load theirs before the batch runs,
    // so a definition that fails to load stops the request before its query has had any effect.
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

// Stream, BodySpoolFolder and Budget keep their defaults here and are filled in by RunBatch. Only
// the address of the definition is kept, so the document has to outlive the renderer.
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

constexpr const char* kContentDivision = "<div class='PLRContent'>";

// A mailed results attachment is written as its rows arrive unless its text
// is needed whole: returned to the caller, filled into an <Attachment>
// template, or a grid that measures its columns or builds a document.
bool StreamsAttachment(const ResolvedRequest& request) {
    const SendMailArguments& a = request.Arguments;
    return request.Mode == CallMode::Mail && a.AttachResults &&
           ResultRenderer::CanStream(request.AttachmentFormat, a.Separator) &&
           ExtractBetween("<Attachment>", a.Message, "</Attachment>").empty();
}

void OpenAttachmentStream(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                          const std::string& guid, BatchResults& batch) {
    const SendMailArguments& a = request.Arguments;
    batch.Stream = std::make_unique<AttachmentStream>(home, guid, request.AttachmentFormat, request.AnsiAttachment);
    // A text attachment gets no frame; style and division belong to HTML alone.
    if (request.AttachmentFormat != ResultFormat::Html) return;
    std::string style;
    try {
        // The argument wins over the setting. The choice is made here because the stream needs its
        // frame before the first row, long before StyleComposition fills in an empty Stylesheet.
        style = StyleBlock(a.Stylesheet.empty() ? settings.GetSetting("Stylesheet") : a.Stylesheet, a.SqlServer, home);
    } catch (const PelloraError& failure) {
        // Kept instead of thrown, so the batch still runs. StyleComposition raises it later, and
        // only when the attachment has text. Until then the frame is the division without a style.
        batch.StyleFailure = failure;
    }
    batch.Stream->SetFrame(style + kContentDivision, "</div>");
}

}  // namespace

BatchResults RunBatch(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      RequestTrail& trail) {
    CheckTokens(request, trail);
    ResolveTimeoutAndWidth(request, settings, trail);
    // Declared before the renderer and therefore destroyed after it, which keeps the pointer in
    // the render options valid.
    const std::optional<pugi::xml_document> definition =
        FormatDefinition(home, request.Arguments, request.GridFormat());
    BatchResults batch;
    RequestBudget(request, settings);
    // Needed even when nothing is streamed: PlaceResults dereferences the batch's budget for each
    // result it places.
    batch.Budget = request.Budget;
    RenderOptions render = RenderOptionsOf(home, request, settings, trail.Guid, definition ? &*definition : nullptr);
    render.Budget = batch.Budget.get();
    if (StreamsAttachment(request)) {
        OpenAttachmentStream(home, request, settings, trail.Guid, batch);
        // The batch keeps ownership. The stream lives on the heap, so returning the batch does not
        // move it.
        render.Stream = batch.Stream.get();
    }
    // A mailed body's grids go to pieces that spool once they grow large.
    if (request.Mode == CallMode::Mail && !request.Arguments.AttachResults) render.BodySpoolFolder = home.Locate("Temp");
    ResultRenderer renderer(std::move(render), trail.InlineImages);

    trail.Step = "Exec SQL";
    const SendMailArguments& a = request.Arguments;
    // A failed batch is reported through Ran, and the results gathered so far are still taken over
    // below.
    batch.Ran = request.Database->ExecSQL(a.Query, {a.DbUse, a.SetUser, a.Timeout, a.EchoError}, renderer);
    batch.Results = renderer.TakeResultsets();
    batch.Document = renderer.ParentDoc();
    return batch;
}

}  // namespace pellora
