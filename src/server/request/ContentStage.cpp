/*
 * Turns a request's content path into text inside the message, using the limits and allow lists of
 * the settings. RunContentPath works on the request in place: it rewrites the HTML message's
 * links, fetches the page through a ContentFetcher, rewrites the page's links and joins the text
 * to the message. EmbedDirectives works on an HTML body handed to it and builds its own fetcher
 * the same way. Both give their Embedder the image and resource lists of the trail, and
 * RunContentPath also names each step there for error reports.
 */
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

// A blank setting gives 16 << 20 = 16777216 bytes. The number must fill the whole trimmed value:
// "500" passes, while "500 KB" stops at the blank and raises the error, as do 0, a sign and a
// number too large for 64 bits.
std::uint64_t MaxContentBytes(const INIFile& settings) {
    const std::string_view value = Trim(settings.GetSetting("MaxContentBytes"), " \t");
    if (value.empty()) return kDefaultMaxContentBytes;
    std::uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (ec != std::errc() || end != value.data() + value.size() || limit == 0)
        throw PelloraError(kErrorBadNumericSetting, ServerSource("INIFile", "LoadSQLIni"),
                           "Parameter MaxContentBytes needs to be a whole number of bytes greater than 0. Please "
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

// A negative Timeout argument means none was given, so the setting decides. A result of 0 from
// either place becomes 30: an argument of 0 gives 30 without the setting being read.
ContentFetcher MakeFetcher(const InstallFolder& home, const INIFile& settings, const ResolvedRequest& request) {
    const std::int16_t timeout = request.Arguments.Timeout >= 0
                                     ? request.Arguments.Timeout
                                     : NumericSettingOr("Timeout", settings.GetSetting("Timeout"), kDefaultTimeout);
    ContentLimits limits;
    limits.MaxBytes = MaxContentBytes(settings);
    limits.TimeoutSeconds = timeout > 0 ? timeout : kDefaultTimeout;
    return ContentFetcher(ContentHosts(settings.GetSetting(kAllowedContentHostsKey)), FileCheck(home, settings),
                          limits);
}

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
    // Loads the definition at the first call and reuses it afterwards, so a failure to load is
    // reported under the step that first needed it.
    const auto loaded = [&]() -> const pugi::xml_document& {
        if (!definition) definition.emplace(GetDef(home, a.ContentPathDefinition, "ContentPath"));
        return *definition;
    };
    const ContentFetcher fetcher = MakeFetcher(home, settings, request);
    Embedder embedder(home, fetcher, trail.InlineImages, trail.EmbeddedResources);
    const LinkDelimiters links{delimiters.Start, delimiters.End};
    const EmbedLink embed = [&](const std::string& link, const std::string& folder, const std::string& base) {
        return embedder.EmbedResource(link, folder, base, links);
    };
    if (request.MessageFormat == ResultFormat::Html) {
        trail.Step = "Process HTML body";
        a.Message = RewriteLinks(a.Message, loaded(), "file://", links, embed);
    }
    trail.Step = "Prepare Content Path";
    const std::string address = PrepareContentPath(a.ContentPath);
    // For a text message this is the first load; it happens here so that a bad definition is not
    // reported as a failure to load the page.
    loaded();

    trail.Step = "Load Path";
    const ContentCredentials credentials{GetAttribute(loaded(), "//path", "username", ""),
                                         GetAttribute(loaded(), "//path", "password", "")};
    const FetchedContent page = fetcher.Get(address, credentials);

    trail.Step = "Process Path";
    const std::string text = RewriteLinks(PageText(page.Body, page.ContentType), loaded(), address, links, embed);
    // Without the attribute, or with 0, the page goes into the message itself.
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
    // Two joins in two formats: the page is first laid out in the attachment's format, then the
    // finished block is added to the message in the message's format.
    JoinContent(attachment, text, request.AttachmentFormat);
    JoinContent(a.Message, "<Attachment>" + attachment + "</Attachment>", request.MessageFormat);
}

void EmbedDirectives(const InstallFolder& home, const INIFile& settings, const ResolvedRequest& request,
                     std::string& body, RequestTrail& trail) {
    const ContentFetcher fetcher = MakeFetcher(home, settings, request);
    Embedder embedder(home, fetcher, trail.InlineImages, trail.EmbeddedResources);
    embedder.EmbedDirectives(body);
}

}  // namespace pellora
