// What the daemon answers, apart from HTTP itself: the endpoints, who may
// call each, the bounded workers, and the mapping of results and failures
// onto JSON and status codes. The request pipeline comes in as a function so
// that every request runs on objects of its own.
#pragma once

#include "common/InstallFolder.h"
#include "server/http/ApiErrors.h"
#include "server/http/ApiKeys.h"
#include "server/http/ApiMetrics.h"
#include "server/http/RequestLog.h"
#include "server/http/ServeSettings.h"
#include "server/http/WorkerGate.h"
#include "server/request/SendMailArguments.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

struct HttpRequest {
    std::string Method;
    std::string Path;
    std::optional<std::string> Authorization;  // the header as sent
    std::string Body;
};

struct HttpReply {
    int Status = 200;
    std::string Body;  // JSON
    std::vector<std::pair<std::string, std::string>> Headers;
};

// Runs one request of the stored procedure; failures leave as PelloraError.
using MessageRunner = std::function<ResultList(const SendMailArguments&)>;

class ApiService {
public:
    ApiService(InstallFolder home, const ServeSettings& settings, MessageRunner runner);

    // Never raises: every failure becomes a reply, and `log` learns its outcome.
    HttpReply Handle(const HttpRequest& request, RequestLogEntry& log);

    // The reply that carries a refusal of the interface.
    static HttpReply Refusal(const ApiError& error, RequestLogEntry& log);

    const WorkerGate& Gate() const { return gate_; }

    // Counts an answered request for /metrics.
    void Count(const RequestLogEntry& entry) { metrics_.Count(entry); }
    // From the first stop signal on, /health says "stopping".
    void SetStopping() { stopping_ = true; }

private:
    HttpReply Route(const HttpRequest& request, RequestLogEntry& log);
    HttpReply SendMailMSSQL(const HttpRequest& request, RequestLogEntry& log);
    HttpReply MailSend(const HttpRequest& request, RequestLogEntry& log);
    HttpReply MailPath(const HttpRequest& request, RequestLogEntry& log);
    HttpReply MailVersion(const HttpRequest& request, RequestLogEntry& log);
    HttpReply ProcessQueue(const HttpRequest& request, RequestLogEntry& log);
    HttpReply ClearQueue(const HttpRequest& request, RequestLogEntry& log);
    HttpReply Health(RequestLogEntry& log);
    HttpReply Metrics(const HttpRequest& request, RequestLogEntry& log);

    void RequireAdminKey(const HttpRequest& request, RequestLogEntry& log);
    void RequireSomeKey(const std::string& presented, RequestLogEntry& log);
    WorkerGate::Slot AcquireWorker();

    InstallFolder home_;
    MessageRunner runner_;
    WorkerGate gate_;
    KeyCache keys_;
    ApiMetrics metrics_;
    std::atomic<bool> stopping_{false};
};

}  // namespace pellora
