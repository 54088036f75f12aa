#include "server/request/ContentStage.h"

#include "common/Error.h"
#include "common/Patterns.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/content/ContentErrors.h"
#include "server/content/ContentFetcher.h"
#include "server/content/ContentLinks.h"
#include "server/content/Embedding.h"
#include "server/content/PageText.h"
#include "server/format/BodyContent.h"
#include "server/request/AttachmentAllowList.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/settings/Definitions.h"

#include <charconv>
#include <optional>

namespace pellora {
namespace {

constexpr std::uint64_t kDefaultMaxContentBytes = std::uint64_t{16} << 20;
constexpr std::int16_t kDefaultTimeout = 30;

// 0, as for every other limit, means none.
std::uint64_t MaxContentBytes(const INIFile& settings) {
    const std::string_view value = Trim(settings.GetSetting("MaxContentBytes"), " \t");
    if (value.empty()) return kDefaultMaxContentBytes;
    std::uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (ec != std::errc() || end != value.data() + value.size())
        throw PelloraError(kErrorBadNumericSetting, ServerSource("INIFile", "LoadSQLIni"),
                           "Parameter MaxContentBytes needs to be a whole number of bytes (0 for no limit). Please "
                           "check configuration settings for Pellora.");
    return limit;
}

// Files a content path may read: those an attachment may name, under the
// same setting and with the same failure, refused rather than failed.
ContentFileCheck FileCheck(const InstallFolder& home, const INIFile& settings) {
    // The returned function shares ownership of the list, so the list outlives this call and
    // copies of the function use the same one.
    auto allowList = std::make_shared<AttachmentAllowList>(home, settings.GetSetting(kAllowedAttachmentFoldersKey));
    return [allowList](const std::string& path) {
        try {
            return allowList->Check(path, ServerSource("Utilities", "ContentFetcher"));
        } catch (const PelloraError& e) {
            // Number, source and text are carried over, so the refusal still reports what the
            // allow list found.
            throw ContentRefused(e.Number(), e.Source(), e.Description());
        }
    };
}

// The settings are read when a step first fetches, so that a bad one fails
// under that step; the deadline is the request's, whichever step fetches first.
ContentFetcher MakeFetcher(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request,
                           RequestTrail& trail) {
    const std::int16_t timeout = request.Arguments.Timeout >= 0
                                     ? request.Arguments.Timeout
                                     : NumericSettingOr("Timeout", settings.GetSetting("Timeout"), kDefaultTimeout);
    ContentLimits limits;
    limits.MaxBytes = MaxContentBytes(settings);
    limits.TimeoutSeconds = timeout > 0 ? timeout : kDefaultTimeout;
    if (!trail.FetchDeadline)
        trail.FetchDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.TimeoutSeconds);
    limits.Deadline = *trail.FetchDeadline;
    limits.Budget = &RequestBudget(request, settings);
    return ContentFetcher(ContentHosts(settings.GetSetting(kAllowedContentHostsKey)), FileCheck(home, settings),
                          limits);
}

// A fetcher and an embedder made on first use.
class RequestFetching {
public:
    RequestFetching(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request, RequestTrail& trail)
        : home_(home), settings_(settings), request_(request), trail_(trail) {}

    const ContentFetcher& Fetcher() {
        if (!fetcher_) fetcher_.emplace(MakeFetcher(home_, settings_, request_, trail_));
        return *fetcher_;
    }

    Embedder& Embedding() {
        if (!embedder_) embedder_.emplace(home_, Fetcher(), trail_.InlineImages, trail_.EmbeddedResources);
        return *embedder_;
    }

private:
    const InstallFolder& home_;
    const INIFile& settings_;
    ResolvedRequest& request_;
    RequestTrail& trail_;
    std::optional<ContentFetcher> fetcher_;
    std::optional<Embedder> embedder_;
};

}  // namespace

std::string PrepareContentPath(const std::string& contentPath) {
    std::string path(Trim(contentPath, " \t\r\n"));
    // Any scheme of its own is kept, so the fetcher can refuse it rather than guess a host from it.
    const bool hasScheme = IsMatch("^[A-Za-z][A-Za-z0-9+.-]*://", path);
    if (!hasScheme) path = (path.starts_with("\\\\") || path.starts_with("/") ? "file://" : "http://") + path;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

void RunContentPath(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request,
                    const MergeDelimiters& delimiters, RequestTrail& trail) {
    SendMailArguments& a = request.Arguments;
    std::optional<pugi::xml_document> definition;
    const auto loaded = [&]() -> const pugi::xml_document& {
        if (!definition) definition.emplace(GetDef(home, a.ContentPathDefinition, "ContentPath"));
        return *definition;
    };
    RequestFetching fetching(home, settings, request, trail);
    const LinkDelimiters links{delimiters.Start, delimiters.End};
    const EmbedLink embed = [&](const std::string& link, const std::string& folder, const std::string& base) {
        return fetching.Embedding().EmbedResource(link, folder, base, links);
    };
    if (request.MessageFormat == ResultFormat::Html) {
        trail.Step = "Process HTML body";
        a.Message = RewriteLinks(a.Message, loaded(), "file://", links, embed);
    }
    trail.Step = "Prepare Content Path";
    const std::string address = PrepareContentPath(a.ContentPath);
    loaded();

    trail.Step = "Load Path";
    const ContentCredentials credentials{GetAttribute(loaded(), "//path", "username", ""),
                                         GetAttribute(loaded(), "//path", "password", "")};
    const FetchedContent page = fetching.Fetcher().Get(address, credentials);

    trail.Step = "Process Path";
    const std::string text = RewriteLinks(PageText(page.Body, page.ContentType), loaded(), address, links, embed);
    if (GetAttributeDouble(loaded(), "//content", "attach", 0) == 0) {
        JoinContent(a.Message, text, request.MessageFormat);
        return;
    }
    // The block becomes the attachment only when a query runs and its results are attached.
    if (!a.AttachResults || a.Query.empty())
        throw PelloraError(kErrorContentNotAttached, MessageSource(),
                           "The content path definition puts the page into the results attachment (attach), but "
                           "the request does not attach the results of a query (AttachResults and Query).");
    std::string attachment;
    JoinContent(attachment, text, request.AttachmentFormat);
    JoinContent(a.Message, "<Attachment>" + attachment + "</Attachment>", request.MessageFormat);
}

void EmbedDirectives(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request, std::string& text,
                     RequestTrail& trail) {
    if (!ContainsIgnoreCase(text, "@embed(")) return;
    RequestFetching fetching(home, settings, request, trail);
    fetching.Embedding().EmbedDirectives(text);
}

}  // namespace pellora
