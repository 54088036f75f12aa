// The first stage of a request: its arguments resolved once against the
// settings of the calling server. Formats, call mode and the empty-result rule
// become enums, the connection is set up, list queries ("<sql>") have run.
#pragma once

#include "common/InstallFolder.h"
#include "server/format/OutputBudget.h"
#include "server/query/MSSQL.h"
#include "server/request/RequestTrail.h"
#include "server/request/SendMailArguments.h"
#include "server/results/ResultFormat.h"
#include "server/settings/INIFile.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// What the request does with its output: mails it, or returns it as rows
// (one per line) or as one row.
enum class CallMode { Mail, ResultSet, OneRow };
CallMode ParseCallMode(std::string_view text);

// Whether a request whose queries returned no rows is mailed.
enum class EmailWhenEmpty { Never, BySetting, Always };
EmailWhenEmpty ParseEmailWhenEmpty(std::string_view text);

struct ResolvedRequest {
    // The texts as resolved: formats lower-cased, lists from "<sql>" queries,
    // the forced user and database, defaults of time-out and width.
    SendMailArguments Arguments;
    ResultFormat MessageFormat = ResultFormat::Text;
    ResultFormat AttachmentFormat = ResultFormat::Text;
    bool AnsiAttachment = false;
    CallMode Mode = CallMode::Mail;
    EmailWhenEmpty WhenEmpty = EmailWhenEmpty::BySetting;
    std::vector<std::string> ProhibitedTokens;
    std::unique_ptr<MSSQL> Database;
    // What the request may still render or fetch; made by RequestBudget.
    std::shared_ptr<OutputBudget> Budget;

    // The format the batch's results take: the attachment's or the body's.
    ResultFormat GridFormat() const { return Arguments.AttachResults ? AttachmentFormat : MessageFormat; }
};

// The request's one budget (MaxMessageBytes, MaxInlineImages), read from
// the settings when first needed: grids, fetched pages and embedded
// resources all draw on it.
OutputBudget& RequestBudget(ResolvedRequest& request, const INIFile& settings);

// Raises 50605 naming the first text argument that holds a NUL character:
// SQL, mail headers and file names would each be cut there unseen.
void RefuseNulCharacters(const SendMailArguments& arguments);

// "Load INI" has loaded `settings`; runs "Init Formats", "Init Connection"
// ("Force SetUser"), "Init Tokens" and "Data driven fields".
ResolvedRequest ResolveRequest(const InstallFolder& home, const SendMailArguments& arguments,
                               const INIFile& settings, RequestTrail& trail);

// The source text of failures raised by the pipeline itself.
std::string MessageSource();

}  // namespace pellora
