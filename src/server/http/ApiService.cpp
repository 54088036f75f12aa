/*
 * Turns one HTTP request into one reply and fills in its log entry. Handle calls Route, which
 * picks the endpoint method; that method checks the key, reads its arguments and, where mail or
 * queue work follows, takes a worker slot before doing it. Refusals travel as exceptions back to
 * Handle, which maps them to a status code and an error body, so an endpoint can stop at any step.
 * The admin endpoints check the key before they touch the body, while SendMailMSSQL has to parse
 * the body first to learn which section's key applies.
 */
#include "server/http/ApiService.h"

#include "server/http/ApiKeys.h"
#include "server/http/ApiRoutes.h"
#include "server/http/RequestJson.h"
#include "server/mail/Mail.h"
#include "server/queue/Queue.h"
#include "server/schedule/ScheduleBatchStarter.h"
#include "server/request/AttachmentAllowList.h"
#include "server/request/RequestText.h"
#include "server/settings/INIFile.h"
#include "server/settings/SettingsFileCache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>
#include <exception>

namespace pellora {
namespace {

constexpr int kOk = 200;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kInternalError = 500;
constexpr int kUnavailable = 503;

std::string ErrorOutcome(const CustomError& error) {
    return "error " + std::to_string(error.Number) + " from " + error.Source;
}

// Fills the log and the reply from the same error record, so the two agree. It overwrites Outcome;
// a caller that still needs the earlier text must save it first, as Handle does.
HttpReply Failure(int status, const CustomError& error, RequestLogEntry& log) {
    log.Status = status;
    log.Outcome = ErrorOutcome(error);
    return HttpReply{status, ErrorAnswer(error), {}};
}

// Refuses unless `verdict` accepted the key; the reason goes to the log only.
// A verdict without a section is one given before the section was known.
void RequireKey(const KeyVerdict& verdict, RequestLogEntry& log) {
    if (verdict.Result == KeyCheck::Accepted) return;
    // Left in the log entry before the throw, where Handle finds it and appends it in brackets to
    // the error's own outcome.
    log.Outcome = "refused: " + DescribeRefusal(verdict);
    const std::string section =
        verdict.Section.empty() ? "the SQL Server section the request names" : "section " + verdict.Section;
    // No key at all gives 401, which Refusal answers with a challenge header. A key that was
    // presented but not accepted gives 403 below.
    if (verdict.Result == KeyCheck::NotPresented)
        throw ApiError(kUnauthorized, kApiErrorAccessDenied, "Authenticate",
                       "Access denied: no API key was presented. Send the ApiKey of " + section +
                           " as the header \"Authorization: Bearer <key>\".");
    // Reached with a presented key but no section to compare it with, as from RequireSomeKey, so
    // the message cannot name one.
    if (verdict.Section.empty())
        throw ApiError(kForbidden, kApiErrorAccessDenied, "Authenticate",
                       "Access denied: the API key is not the ApiKey of any section. Please check configuration "
                       "settings for Pellora.");
    throw ApiError(kForbidden, kApiErrorAccessDenied, "Authenticate",
                   "Access denied: the API key does not match the ApiKey of " + section +
                       ". Please check configuration settings for Pellora.");
}

// Without an Authorization header this is nullopt, which the callers pass on as "no key
// presented".
std::optional<std::string> PresentedKey(const HttpRequest& request) {
    return request.Authorization ? BearerToken(*request.Authorization) : std::nullopt;
}

// The SQL Server section a parsed body names: empty when it names none, as
// the pipeline reads it; nullopt when SqlServer is no text.
std::optional<std::string> NamedSection(const nlohmann::json& body) {
    const auto found = body.find("SqlServer");
    // {} and {"SqlServer": null} both give the empty name, while {"SqlServer": 5} gives nullopt,
    // so callers can tell a missing section from an unreadable one.
    if (found == body.end() || found->is_null()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The files a caller names are read with the daemon's rights: only those
// inside the AllowedAttachmentFolders of the administration section qualify,
// and they are sent by the real path that was checked. Returns the
// attachments, checked, in order.
std::vector<std::string> AllowFiles(const InstallFolder& home, MailSendArguments& arguments) {
    INIFile admin(home);
    admin.LoadAdminIni();
    const AttachmentAllowList allowList(home, admin.GetSetting(kAllowedAttachmentFoldersKey));
    const std::string source = ServerSource("ApiServer", "MailSend");
    // Empty entries skip the check and keep their place in the list. arguments.Attachments itself
    // stays as the caller wrote it, so only the returned list may be sent.
    std::vector<std::string> attachments = SplitText(arguments.Attachments, ';');
    for (std::string& entry : attachments)
        if (!entry.empty()) entry = allowList.Check(entry, source);
    // Inline images are replaced inside `arguments`, so this must run before the message is built
    // from them. Unlike attachments, an empty entry is checked too.
    for (std::string& image : arguments.InlineImages) image = allowList.Check(image, source);
    return attachments;
}

// Whether this process, as its effective user, may make and remove files in
// `folder`; a folder not made yet counts as the one it will be made in.
bool CanWriteIn(std::filesystem::path folder) {
    // The error_code form keeps exists() from throwing; a path it cannot examine counts as
    // missing, so the loop climbs to the parent. It stops at the latest at "/", which has no
    // relative part.
    std::error_code ec;
    while (!std::filesystem::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    // Making or removing an entry needs both write and search permission on the folder. AT_EACCESS
    // asks for the effective user, where plain access() would ask for the real one.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The folders the daemon writes that it cannot, by the names a person reads.
std::vector<std::string> UnwritableFolders(const InstallFolder& home) {
    // Queue.xml is judged by the folder that holds it, since CanWriteIn asks about folders.
    // Because a missing folder counts as its nearest existing parent, one unwritable folder can be
    // reported under several names.
    const std::pair<const char*, std::filesystem::path> folders[] = {
        {".", home.Root()},
        {"Temp", home.Locate("Temp")},
        {"Logs", home.Locate("Logs")},
        {"Queue.xml", home.Locate("Queue.xml").parent_path()},
    };
    std::vector<std::string> unwritable;
    for (const auto& [name, folder] : folders)
        if (!CanWriteIn(folder)) unwritable.emplace_back(name);
    return unwritable;
}

}  // namespace

// keys_ is built from the member home_, as the parameter has been moved from by then. This relies
// on home_ being declared before keys_ in the class.
ApiService::ApiService(InstallFolder home, const ServeSettings& settings, MessageRunner runner)
    : home_(std::move(home)),
      runner_(std::move(runner)),
      gate_(settings.Workers, settings.Waiting, std::chrono::seconds(settings.WaitSeconds)),
      keys_(home_) {}

// An ApiError brings its own status. A PelloraError becomes a 500 with its own record, and any
// other standard exception a 500 under kApiErrorUnexpected.
HttpReply ApiService::Handle(const HttpRequest& request, RequestLogEntry& log) {
    // The settings files are checked once for the key and the request's own reads.
    const SettingsCheckScope settingsChecks;
    try {
        return Route(request, log);
    } catch (const ApiError& e) {
        // Refusal overwrites Outcome, so the reason RequireKey left there is saved first. The log
        // then reads "error N from S (refused: ...)", while the reply does not carry that reason.
        const std::string reason = log.Outcome;
        HttpReply reply = Refusal(e, log);
        if (!reason.empty()) log.Outcome += " (" + reason + ")";
        return reply;
    } catch (const PelloraError& e) {
        return Failure(kInternalError, e.Record(), log);
    } catch (const std::exception& e) {
        CustomError error{kApiErrorUnexpected, ServerSource("ApiServer", "Handle"),
                          std::string("Unexpected failure: ") + e.what(), {}};
        return Failure(kInternalError, error, log);
    }
}

// Static, since HttpDaemon also uses it for refusals that never reach Handle, such as a body that
// is too large or a request arriving during a stop.
HttpReply ApiService::Refusal(const ApiError& error, RequestLogEntry& log) {
    HttpReply reply = Failure(error.Status(), error.Record(), log);
    // HTTP requires a 401 to name the authentication scheme it expects.
    if (error.Status() == kUnauthorized) reply.Headers.emplace_back("WWW-Authenticate", "Bearer");
    // A 503 is temporary, so the caller is told to try again after one second.
    if (error.Status() == kUnavailable) reply.Headers.emplace_back("Retry-After", "1");
    return reply;
}

HttpReply ApiService::Route(const HttpRequest& request, RequestLogEntry& log) {
    const RouteMatch match = FindRoute(request.Method, request.Path);
    if (match.Result == RouteMatch::Outcome::NoEndpoint)
        throw ApiError(kNotFound, kApiErrorNoEndpoint, "Route", "There is no endpoint " + request.Path + ".");
    if (match.Result == RouteMatch::Outcome::WrongMethod)
        throw ApiError(kMethodNotAllowed, kApiErrorMethodNotAllowed, "Route",
                       "The endpoint " + request.Path + " takes " + std::string(match.Method) + " requests only.");
    switch (match.Which) {
        case Endpoint::SendMailMSSQL: return SendMailMSSQL(request, log);
        case Endpoint::MailSend: return MailSend(request, log);
        case Endpoint::MailPath: return MailPath(request, log);
        case Endpoint::MailVersion: return MailVersion(request, log);
        case Endpoint::ProcessQueue: return ProcessQueue(request, log);
        case Endpoint::ClearQueue: return ClearQueue(request, log);
        case Endpoint::Health: return Health(log);
        case Endpoint::Metrics: return Metrics(request, log);
    }
    // Reached only if Which holds a value without a case above; without this throw the function
    // would end without returning a reply. A new Endpoint needs its own case.
    throw ApiError(kNotFound, kApiErrorNoEndpoint, "Route", "There is no endpoint " + request.Path + ".");
}

// Throws unless the admin key is accepted. The endpoints call it first, so a caller without that
// key gets no verdict on its body and takes no worker.
void ApiService::RequireAdminKey(const HttpRequest& request, RequestLogEntry& log) {
    RequireKey(keys_.CheckAdminKey(PresentedKey(request)), log);
}

// Throws a 503 when the gate gives no slot. The caller must keep the result in a named local until
// its work is done; a discarded slot would be destroyed before the work starts.
WorkerGate::Slot ApiService::AcquireWorker() {
    WorkerGate::Slot slot = gate_.Acquire();
    if (!slot)
        throw ApiError(kUnavailable, kApiErrorBusy, "Acquire",
                       "Pellora is busy: all " + std::to_string(gate_.Workers()) +
                           " workers are in use and no more requests may wait. Please try again later.");
    return slot;
}

// The key comes before the body: a caller without one learns nothing of
// what the daemon thinks of its body. Only the section the key belongs to
// is read from the body before the key is checked; a body with no section
// to read is judged only for a caller that holds some key of this
// installation.
HttpReply ApiService::SendMailMSSQL(const HttpRequest& request, RequestLogEntry& log) {
    const std::optional<std::string> presented = PresentedKey(request);
    // RequireKey throws for NotPresented, so below this line `presented` holds a value and may be
    // dereferenced.
    if (!presented) RequireKey(KeyVerdict{KeyCheck::NotPresented, {}, 0}, log);
    nlohmann::json body;
    try {
        body = ParseRequestObject(request.Body);
    } catch (const ApiError&) {
        // For an unknown key this throws a 403 in place of the parse error. Only a caller with
        // some valid key gets past it to the rethrow, and so learns what is wrong with the body.
        RequireSomeKey(*presented, log);
        throw;
    }
    const std::optional<std::string> section = NamedSection(body);
    // An absent SqlServer still takes this branch, with the empty name. Only a value that is not
    // text goes to the else branch, where any key of the installation lets the request go on to
    // argument reading.
    if (section) {
        // Logged before the key check, so that a refused request also shows which section it asked
        // for.
        log.SqlServer = *section;
        RequireKey(keys_.CheckInstanceKey(*section, presented), log);
    } else {
        RequireSomeKey(*presented, log);
    }
    // Read before a worker is taken, so that a request with bad arguments never occupies one.
    const SendMailArguments arguments = ReadSendMailArguments(body);
    log.CallingUser = arguments.CallingUser;
    // Held until the return, so the run and the building of its answer both count against the
    // worker limit.
    const WorkerGate::Slot slot = AcquireWorker();
    const ResultList rows = runner_(arguments);
    log.Status = kOk;
    log.Outcome = "ok, " + std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows");
    return HttpReply{kOk, RowsAnswer(rows), {}};
}

// Proves only that the caller holds some key, not the key of a particular section. The Mismatch
// verdict without a section makes RequireKey answer 403 with "not the ApiKey of any section".
void ApiService::RequireSomeKey(const std::string& presented, RequestLogEntry& log) {
    if (!keys_.HoldsAnyKey(presented)) RequireKey(KeyVerdict{KeyCheck::Mismatch, {}, 0}, log);
}

HttpReply ApiService::MailSend(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    MailSendArguments arguments = ReadMailSendArguments(ParseRequestObject(request.Body));
    // Done before a worker is taken; it also rewrites arguments.InlineImages, which the message
    // below copies.
    std::vector<std::string> attachments = AllowFiles(home_, arguments);
    const WorkerGate::Slot slot = AcquireWorker();
    Mail mail(home_);
    // Starts with one empty row for the first failure to fill. After two failed addresses there
    // are three rows; dropping the last leaves two, and the outcome reads "sent, 2 addresses
    // failed".
    std::vector<std::string> exceptions{""};
    // The values go in by position, so they must follow the field order of MailMessage. Many
    // neighbours are of the same kind, and a swapped pair could still compile.
    MailMessage message{arguments.Recipients,
                        arguments.CopyRecipients,
                        arguments.BlindCopyRecipients,
                        arguments.ReplyTo,
                        arguments.FromAddress,
                        arguments.Subject,
                        arguments.Message,
                        EqualsIgnoreCase(arguments.MessageFormat, "html"),
                        std::move(attachments),
                        arguments.InlineImages,
                        arguments.OnePerRecipient,
                        arguments.Importance,
                        ParseExceptionMode(arguments.ExceptionMode), {}};
    const bool sent = mail.Send(message, arguments.MailServer, exceptions);
    // Returned rather than thrown, as the error record is kept in `mail`. The collected exception
    // rows are not part of this reply.
    if (!sent) return Failure(kInternalError, mail.Error(), log);
    // The last row is the empty one that the next failure would fill.
    exceptions.pop_back();
    log.Status = kOk;
    log.Outcome = exceptions.empty() ? "sent" : "sent, " + std::to_string(exceptions.size()) + " addresses failed";
    // The recipient lists come from `message` as it stands after Send, not from the arguments.
    return HttpReply{kOk,
                     JsonText(nlohmann::json{{"sent", true},
                                             {"exceptions", exceptions},
                                             {"recipients", message.Recipients},
                                             {"copy_recipients", message.CopyRecipients},
                                             {"blind_copy_recipients", message.BlindCopyRecipients}}),
                     {}};
}

HttpReply ApiService::MailPath(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    log.Status = kOk;
    log.Outcome = "ok";
    // Takes no worker slot, so a full gate does not hold this answer back; MailVersion does the
    // same.
    return HttpReply{kOk, JsonText(nlohmann::json{{"path", Mail(home_).GetPath()}}), {}};
}

HttpReply ApiService::MailVersion(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    log.Status = kOk;
    log.Outcome = "ok";
    return HttpReply{kOk, JsonText(nlohmann::json{{"version", Mail(home_).GetVersion()}}), {}};
}

// No key: a supervisor asks whether the daemon serves, and never learns
// more than the folder it serves and whether that is usable.
HttpReply ApiService::Health(RequestLogEntry& log) {
    std::string settings = "ok";
    try {
        INIFile admin(home_);
        admin.LoadAdminIni();
    } catch (const PelloraError& e) {
        // A settings failure changes only this field. Other kinds of exception are not caught here
        // and become a 500 in Handle.
        settings = "error " + std::to_string(e.Number());
    }
    const std::vector<std::string> unwritable = UnwritableFolders(home_);
    log.Status = kOk;
    log.Outcome = "ok";
    // The status is 200 even while stopping, with unwritable folders or with broken settings; a
    // supervisor has to read the body to see those.
    return HttpReply{kOk,
                     JsonText(nlohmann::json{{"status", stopping_ ? "stopping" : "serving"},
                                             {"version", PELLORA_VERSION},
                                             {"home", {{"path", home_.Root().string()},
                                                       {"writable", unwritable.empty()},
                                                       {"unwritable", unwritable},
                                                       {"settings", settings}}}}),
                     {}};
}

HttpReply ApiService::Metrics(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    log.Status = kOk;
    log.Outcome = "ok";
    // HttpDaemon adds its JSON content type only when the reply has no header of exactly this
    // name, so the spelling and case matter here.
    return HttpReply{kOk, metrics_.Render(home_), {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}};
}

HttpReply ApiService::ProcessQueue(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    const QueueEndpointArguments arguments = ReadQueueArguments(ParseRequestObject(request.Body));
    const WorkerGate::Slot slot = AcquireWorker();
    // Processing needs a clock and a starter for retries; ClearQueue builds its Queue without
    // either.
    const std::vector<std::string> rows = Queue(home_, LocalNow, MakeRetryStarter(home_)).ProcessQueue(arguments.BatchID);
    log.Status = kOk;
    // The last row doubles as the log outcome, so the queue must return at least one row. The same
    // holds in ClearQueue.
    log.Outcome = rows.back();
    return HttpReply{kOk, RowsAnswer(rows), {}};
}

HttpReply ApiService::ClearQueue(const HttpRequest& request, RequestLogEntry& log) {
    RequireAdminKey(request, log);
    const QueueEndpointArguments arguments = ReadQueueArguments(ParseRequestObject(request.Body));
    const WorkerGate::Slot slot = AcquireWorker();
    const std::vector<std::string> rows = Queue(home_).ClearQueue(arguments.BatchID);
    log.Status = kOk;
    log.Outcome = rows.back();
    return HttpReply{kOk, RowsAnswer(rows), {}};
}

}  // namespace pellora
