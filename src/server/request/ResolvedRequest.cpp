/*
 * Turns the raw arguments of a request into the ResolvedRequest that the later stages work from.
 * ResolveRequest copies the arguments, then settles formats, connection, prohibited tokens and
 * list queries in that order, because each step relies on what the earlier ones stored in the same
 * object. Each step writes its marker to the trail first, so that a failure can name it. One table
 * of text arguments serves both NUL checks: the one on the incoming arguments and the one on texts
 * fetched by "<sql>" queries.
 */
#include "server/request/ResolvedRequest.h"

#include "common/Error.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

#include <utility>

namespace pellora {
namespace {

using A = SendMailArguments;
// Pairs each name with a pointer to its member, so that one loop can check them all and still name
// the culprit. A text argument added to SendMailArguments is checked only if it is listed here
// too. When several are bad, the table's order decides which is reported.
constexpr std::pair<const char*, std::string A::*> kTextArguments[] = {
    {"Recipients", &A::Recipients},
    {"Subject", &A::Subject},
    {"Message", &A::Message},
    {"SqlServer", &A::SqlServer},
    {"CopyRecipients", &A::CopyRecipients},
    {"BlindCopyRecipients", &A::BlindCopyRecipients},
    {"ReplyTo", &A::ReplyTo},
    {"Query", &A::Query},
    {"Attachments", &A::Attachments},
    {"Separator", &A::Separator},
    {"DbUse", &A::DbUse},
    {"SetUser", &A::SetUser},
    {"FromAddress", &A::FromAddress},
    {"MessageFormat", &A::MessageFormat},
    {"AttachmentFormat", &A::AttachmentFormat},
    {"Stylesheet", &A::Stylesheet},
    {"CallMode", &A::CallMode},
    {"PDFDefinition", &A::PDFDefinition},
    {"XLSDefinition", &A::XLSDefinition},
    {"DOCDefinition", &A::DOCDefinition},
    {"ZipDefinition", &A::ZipDefinition},
    {"Queue", &A::Queue},
    {"QueueDefinition", &A::QueueDefinition},
    {"CallingUser", &A::CallingUser},
    {"CallingDb", &A::CallingDb},
    {"ContentPath", &A::ContentPath},
    {"ContentPathDefinition", &A::ContentPathDefinition},
    {"MergeFromQueryDefinition", &A::MergeFromQueryDefinition},
    {"AnsiAttachment", &A::AnsiAttachment},
    {"EmailWhenEmpty", &A::EmailWhenEmpty},
    {"ExceptionMode", &A::ExceptionMode},
};

// The search covers the string's full length, so it also finds a NUL in the middle, where a C
// string would seem to end.
void RefuseNul(const char* name, const std::string& value) {
    if (value.find('\0') == std::string::npos) return;
    throw PelloraError(kErrorNulInArgument, MessageSource(),
                       std::string("The argument ") + name + " contains a NUL character, which no text may hold.");
}

// An empty format takes the DefaultFormat setting. The lower-cased text is written back to the
// arguments and parsed from there, so text and enum agree: "HTML" is kept as "html".
void ResolveFormats(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request,
                    RequestTrail& trail) {
    trail.Step = "Init Formats";
    SendMailArguments& a = request.Arguments;
    const std::string defaultFormat = settings.GetSetting("DefaultFormat");
    a.MessageFormat = LowerText(a.MessageFormat.empty() ? defaultFormat : a.MessageFormat);
    a.AttachmentFormat = LowerText(a.AttachmentFormat.empty() ? defaultFormat : a.AttachmentFormat);
    request.MessageFormat = ParseResultFormat(a.MessageFormat);
    request.AttachmentFormat = ParseResultFormat(a.AttachmentFormat);
    // Made here because ResolveConnection and ResolveDataDrivenFields both dereference it.
    request.Database = std::make_unique<MSSQL>(ReadClientSettings(settings, home));
}

void ResolveConnection(const INIFile& settings, ResolvedRequest& request, RequestTrail& trail) {
    trail.Step = "Init Connection";
    SendMailArguments& a = request.Arguments;
    const std::string connectionType = settings.GetSetting("ConnectionType");
    // The comparison is exact, including case. With any other text neither connection call is
    // made.
    if (connectionType == "Trusted")
        request.Database->SetTrustedConnection(a.SqlServer);
    else if (connectionType == "Sql")
        request.Database->SetSqlConnection(a.SqlServer, settings.GetSetting("SqlUsername"),
                                           settings.GetSetting("SqlPassword"));
    // Blank counts as 0 and leaves the rule off, as does any number but 1. Text that is not
    // numeric raises 50602 instead of silently switching the rule off.
    if (RequiredNumericSetting("ForceSetUser", settings.GetSetting("ForceSetUser"), 0) != 1) return;
    trail.Step = "Force SetUser";
    // Must stand before the assignment to SetUser below, which would otherwise trip it on every
    // forced request.
    if (!a.SetUser.empty())
        throw PelloraError(kErrorSetUserForced, MessageSource(),
                           "Cannot use SetUser when ForceSetUser setting is in effect.");
    // Without a calling user the batch would run as Pellora's own login,
    // which is what the setting exists to prevent.
    if (a.CallingUser.empty())
        throw PelloraError(kErrorNoCallingUser, MessageSource(),
                           "Cannot run the request: the ForceSetUser setting is in effect and the request "
                           "names no calling user.");
    // A database named by the caller wins; the calling database only fills the gap.
    if (a.DbUse.empty()) a.DbUse = a.CallingDb;
    a.SetUser = a.CallingUser;
    request.Database->HoldSwitchedUser(true);
}

void ResolveTokens(const INIFile& settings, ResolvedRequest& request, RequestTrail& trail) {
    trail.Step = "Init Tokens";
    const std::string tokens = settings.GetSetting("ProhibitedTokens");
    // A blank setting leaves the list empty; "a,b" gives the two tokens "a" and "b".
    if (!IsBlankText(tokens)) request.ProhibitedTokens = SplitText(tokens, ',');
}

// Replaces a recipient list or subject that starts with "<sql>", in any letter case, by what its
// query returns. It runs last because the query needs the connection, the database and user
// settled by ForceSetUser, and the prohibited tokens.
void ResolveDataDrivenFields(ResolvedRequest& request, RequestTrail& trail) {
    trail.Step = "Data driven fields";
    SendMailArguments& a = request.Arguments;
    for (auto member : {&A::Recipients, &A::CopyRecipients, &A::BlindCopyRecipients, &A::Subject}) {
        std::string& field = a.*member;
        if (!StartsWithIgnoreCase(field, "<sql>")) continue;
        field = request.Database->GetList(field, a.DbUse, a.SetUser, request.ProhibitedTokens);
        // The fetched text did not exist when RefuseNulCharacters ran, so it is checked here.
        // Comparing member pointers finds the field's name in the table.
        for (const auto& [name, argument] : kTextArguments)
            if (argument == member) RefuseNul(name, field);
    }
}

}  // namespace

// Any text other than the two names, an empty one included, gives OneRow and not Mail; mailing by
// default comes from the "mail" preset in SendMailArguments.
CallMode ParseCallMode(std::string_view text) {
    if (EqualsIgnoreCase(text, "mail")) return CallMode::Mail;
    if (EqualsIgnoreCase(text, "resultset")) return CallMode::ResultSet;
    return CallMode::OneRow;
}

// Only "FALSE" and "DEFAULT" are told apart, in any letter case; every other text, even an empty
// one, means Always.
EmailWhenEmpty ParseEmailWhenEmpty(std::string_view text) {
    if (EqualsIgnoreCase(text, "FALSE")) return EmailWhenEmpty::Never;
    if (EqualsIgnoreCase(text, "DEFAULT")) return EmailWhenEmpty::BySetting;
    return EmailWhenEmpty::Always;
}

void RefuseNulCharacters(const SendMailArguments& arguments) {
    for (const auto& [name, member] : kTextArguments) RefuseNul(name, arguments.*member);
}

std::string MessageSource() { return ServerSource("Message", "SendMailMSSQL"); }

ResolvedRequest ResolveRequest(const InstallFolder& home, const SendMailArguments& arguments,
                               const INIFile& settings, RequestTrail& trail) {
    ResolvedRequest request;
    // Works on a copy, so the caller's arguments stay as passed; SendMailMSSQL still reads them
    // for the history.
    request.Arguments = arguments;
    SendMailArguments& a = request.Arguments;
    // An argument given by the caller outranks the setting. Both end as text and flag: the
    // argument "TRUE" becomes "true", and so does the setting "1" when the argument is empty.
    if (!a.AnsiAttachment.empty())
        a.AnsiAttachment = LowerText(a.AnsiAttachment);
    else
        a.AnsiAttachment = LowerText(settings.GetSetting("AnsiAttachment")) == "1" ? "true" : "false";
    request.AnsiAttachment = a.AnsiAttachment == "true";
    request.Mode = ParseCallMode(a.CallMode);
    request.WhenEmpty = ParseEmailWhenEmpty(a.EmailWhenEmpty);
    ResolveFormats(home, settings, request, trail);
    ResolveConnection(settings, request, trail);
    ResolveTokens(settings, request, trail);
    ResolveDataDrivenFields(request, trail);
    return request;
}

// Made on the first call and then shared, so what one stage uses up counts against the next. The
// settings are read only that first time, and the returned reference lives as long as the request
// holds the budget.
OutputBudget& RequestBudget(ResolvedRequest& request, const INIFile& settings) {
    if (!request.Budget) request.Budget = std::make_shared<OutputBudget>(ReadOutputLimits(settings));
    return *request.Budget;
}

}  // namespace pellora
