/*
 * Maps the command line of "send" onto one SendMailArguments and runs the request in this process.
 * AddSendCommand has three helpers bind the options to fields of options.Arguments, so the
 * caller's object must stay in place until parsing is done. RunSendCommand then works on its own
 * copy: it completes the attachment paths, builds a Message for the resolved installation folder
 * and prints the rows that SendMailMSSQL returns. Exceptions from these steps are printed by
 * PrintFailure and give exit code 1.
 */
#include "server/cli/SendCommand.h"

#include "server/cli/CommandOutput.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "server/request/Message.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace pellora {
namespace {


// Each call ties an option to a field by reference, and CLI11 fills it during the parse. An option
// that is not given leaves the field as SendMailArguments initialized it. None is marked as
// required, so a missing one is no parsing error.
void AddTextOptions(CLI::App& send, SendMailArguments& a) {
    // The list is taken as one string, semicolons included; unlike the attachments, it is not
    // split anywhere in this command.
    send.add_option("--recipients", a.Recipients, "To addresses, separated by \";\"");
    send.add_option("--subject", a.Subject, "Subject");
    send.add_option("--message", a.Message, "Body text or HTML");
    send.add_option("--sql-server", a.SqlServer, "The SQL Server section (\"SQL:\" + name) the request runs for");
    send.add_option("--copy-recipients", a.CopyRecipients, "Cc addresses");
    send.add_option("--blind-copy-recipients", a.BlindCopyRecipients, "Bcc addresses");
    send.add_option("--reply-to", a.ReplyTo, "Reply-To address");
    send.add_option("--query", a.Query, "The query batch");
    send.add_option("--attachments", a.Attachments, "Files to attach, separated by \";\"");
}

void AddOutputOptions(CLI::App& send, SendMailArguments& a) {
    send.add_flag("--attach-results", a.AttachResults, "Put the query output into an attachment");
    // The "no" options set fields of the same sense: giving --no-output makes NoOutput true, with
    // no inversion. The same holds for --no-header.
    send.add_flag("--no-output", a.NoOutput, "End a failure quietly with no rows");
    send.add_flag("--no-header", a.NoHeader, "Grids without column headers");
    send.add_option("--width", a.Width, "Text grid line width (negative: the setting)");
    send.add_option("--separator", a.Separator, "Column separator of the text grid");
    send.add_flag("--echo-error", a.EchoError, "Write a failed query and the row counts into the body");
    send.add_option("--db-use", a.DbUse, "Database to switch to");
    send.add_option("--set-user", a.SetUser, "Database user to run as");
    send.add_option("--timeout", a.Timeout, "Query time-out in seconds (negative: the setting)");
    send.add_option("--from-address", a.FromAddress, "Sender");
    send.add_option("--message-format", a.MessageFormat, "Body format: html or text");
    send.add_option("--attachment-format", a.AttachmentFormat, "Results attachment format: html, pdf, xls, doc, txt");
    send.add_option("--stylesheet", a.Stylesheet, "Stylesheet for HTML output");
    send.add_option("--call-mode", a.CallMode, "mail, or anything else to print the output instead");
    send.add_option("--pdf-definition", a.PDFDefinition, "PDF definition reference");
    send.add_option("--xls-definition", a.XLSDefinition, "XLS definition reference");
    send.add_option("--doc-definition", a.DOCDefinition, "DOC definition reference");
}

// No validators are attached to these options: CLI11 only converts a value to the type of its
// field, and words such as those for --exception-mode are passed on as typed.
void AddDeliveryOptions(CLI::App& send, SendMailArguments& a) {
    send.add_flag("--one-per-recipient", a.OnePerRecipient, "One message per To address");
    send.add_flag("--zip-attachments", a.ZipAttachments, "Pack the attachments into zip archives");
    send.add_option("--zip-definition", a.ZipDefinition, "ZIP definition reference");
    send.add_option("--queue", a.Queue, "Queue name or date and time for delayed delivery");
    send.add_option("--queue-definition", a.QueueDefinition, "Queue definition reference");
    // The caller's user, database and process ID are taken as given; nothing here looks them up.
    send.add_option("--calling-user", a.CallingUser, "User of the calling connection");
    send.add_option("--calling-db", a.CallingDb, "Database of the calling connection");
    send.add_option("--spid", a.SPID, "Server process id of the calling connection");
    send.add_option("--content-path", a.ContentPath, "Web address or file whose content joins the body");
    send.add_option("--content-path-definition", a.ContentPathDefinition, "Content path definition reference");
    send.add_option("--merge-from-query", a.MergeFromQuery, "1-based result that drives a mail merge");
    send.add_option("--merge-from-query-definition", a.MergeFromQueryDefinition, "Merge definition reference");
    send.add_option("--ansi-attachment", a.AnsiAttachment, "true: single-byte results attachment");
    send.add_option("--importance", a.Importance, "0 low, 1 normal, 2 high");
    send.add_option("--email-when-empty", a.EmailWhenEmpty, "FALSE, DEFAULT or anything else");
    send.add_option("--exception-mode", a.ExceptionMode, "DEFAULT, continue or stop");
}

// Attachments named on the command line are relative to the working folder;
// the request itself only takes full paths.
void MakeAttachmentsAbsolute(SendMailArguments& a) {
    // Started in /home/work, "a.txt;/tmp/b.txt" becomes "/home/work/a.txt;/tmp/b.txt".
    std::vector<std::string> entries = SplitText(a.Attachments, ';');
    // The loop takes references, so the paths change in place and keep their order. An empty
    // entry, as a trailing semicolon may leave, is skipped so that it is not turned into a path of
    // its own.
    for (std::string& entry : entries)
        if (!entry.empty() && fs::path(entry).is_relative()) entry = fs::absolute(entry).string();
    a.Attachments = JoinText(entries, ";");
}

}  // namespace

CLI::App* AddSendCommand(CLI::App& app, SendCommandOptions& options, std::optional<std::string>& home) {
    CLI::App* send = app.add_subcommand("send", "Run one request: query, format and mail (or print) its results");
    send->add_option("--home", home, "Installation folder");
    // The helpers only register options here; the arguments get their values later, when the
    // program parses its command line. A new request argument needs a line in one of them to be
    // reachable from the command line.
    AddTextOptions(*send, options.Arguments);
    AddOutputOptions(*send, options.Arguments);
    AddDeliveryOptions(*send, options.Arguments);
    send->add_flag("--json", options.Json, "Print the result (or the failure) as JSON on standard output");
    return send;
}

// The options come by value because the attachment list is rewritten below; the caller's object
// stays as parsed.
int RunSendCommand(SendCommandOptions options, const std::optional<std::string>& home) {
    try {
        // Must come before the request is run, which expects full paths. It stands inside the try
        // because fs::absolute can throw a filesystem_error, which is then reported under
        // kErrorUnexpected.
        MakeAttachmentsAbsolute(options.Arguments);
        Message message(InstallFolder::Resolve(home));
        // The rows are printed only after the whole request has returned, so a request that throws
        // leaves no partial rows on standard output before the failure.
        return PrintRows(message.SendMailMSSQL(options.Arguments), options.Json);
    } catch (const PelloraError& e) {
        // Failures of the program's own kind keep their number, source and description, in
        // contrast to the wrapped ones below.
        return PrintFailure(e, options.Json);
    } catch (const std::exception& e) {
        return PrintFailure(PelloraError(kErrorUnexpected, "pellora send", e.what()), options.Json);
    }
}

}  // namespace pellora
