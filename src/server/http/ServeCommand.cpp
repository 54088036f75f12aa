#include "server/http/ServeCommand.h"

#include "server/http/ApiService.h"
#include "server/http/ServiceNotify.h"
#include "server/http/HttpDaemon.h"
#include "common/TerminalText.h"
#include "server/format/TempFiles.h"
#include "server/http/RequestLog.h"
#include "server/http/RequestJson.h"
#include "server/mail/SmtpConnectionCache.h"
#include "server/outbox/OutboxPoller.h"
#include "server/http/ScheduledDelivery.h"
#include "server/request/Message.h"
#include "server/queue/ScheduleTask.h"
#include "server/schedule/ScheduleBatchStarter.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <pthread.h>

namespace pellora {
namespace {

// SIGTERM and SIGINT are taken by sigwait in the main thread; blocking them
// before any thread starts keeps them from reaching a request's thread.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool SignalArrived(const sigset_t& signals) {
    const timespec now{0, 0};
    return sigtimedwait(&signals, nullptr, &now) > 0;
}

std::string Listeners(const ServeSettings& settings, const HttpDaemon& daemon) {
    std::string text;
    if (settings.Port)
        text = (settings.Tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(daemon.Port());
    if (!settings.Socket.empty()) text += (text.empty() ? "" : " and ") + ("unix:" + settings.Socket.string());
    return text;
}

// File times come from a coarser clock than the one read at the start, so
// what is taken must be older than the start by this much.
constexpr std::chrono::seconds kFileTimeSlack{1};

// A daemon killed mid-request never cleaned up after it. Requests of this
// daemon make their folders after it started, so they are never taken.
void RemoveLeftovers(const InstallFolder& home, std::filesystem::file_time_type started, RequestLog& log) {
    std::set<std::string> queued;
    try {
        const std::unique_ptr<QueueStore> queue = OpenQueueStore(home);
        queued = QueuedRequestGuids(*queue);
    } catch (const PelloraError& e) {
        // Without the queue no folder is known to be free to go.
        log.Note("left Temp as it is: the queue could not be read: " + e.Description());
        return;
    }
    const LeftoverRemoval removal = RemoveLeftoverTempFiles(home, started - kFileTimeSlack, queued);
    if (removal.Folders + removal.Images > 0)
        log.Note("removed " + std::to_string(removal.Folders) + " request folders and " +
                 std::to_string(removal.Images) + " inline images left in Temp by an earlier run");
    if (removal.Failed > 0)
        log.Note("could not remove " + std::to_string(removal.Failed) + " items left in Temp by an earlier run");
}

// Every request looks its folder up below Temp when it is done: without Temp
// each of those lookups would list the whole installation folder for it.
void MakeTempFolder(const InstallFolder& home, RequestLog& log) {
    try {
        EnsureFolder(home.Locate("Temp"));
    } catch (const std::exception& e) {
        log.Note(std::string("could not make Temp: ") + e.what());
    }
}

void Drain(HttpDaemon& daemon, RequestLog& log, const sigset_t& signals, int signal) {
    log.Note(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ": " +
             std::to_string(daemon.RequestsUnderWay()) + " requests under way");
    daemon.StopListening();
    while (!daemon.WaitUntilIdle(std::chrono::milliseconds(200))) {
        if (SignalArrived(signals)) {
            log.Note("second stop signal: leaving " + std::to_string(daemon.RequestsUnderWay()) +
                     " requests unfinished");
            std::_Exit(1);
        }
    }
    daemon.Stop();
    log.Note("stopped");
}

// An outbox row runs as the HTTP body would, for the section whose database
// holds it, as the caller the procedure recorded.
std::vector<std::unique_ptr<OutboxPoller>> StartOutboxes(const InstallFolder& home, RequestLog& log) {
    std::vector<std::unique_ptr<OutboxPoller>> pollers;
    for (const std::string& section : OutboxSections(home)) {
        auto runner = [home](const std::string& sqlServer, const OutboxRequest& request) {
            SendMailArguments arguments = ReadSendMailArguments(ParseRequestObject(request.Arguments));
            arguments.SqlServer = sqlServer;
            arguments.CallingUser = request.CallingUser;
            arguments.CallingDb = request.CallingDb;
            // The query runs where sp_sendPLR was called, as a statement of the caller's would.
            if (arguments.DbUse.empty()) arguments.DbUse = request.CallingDb;
            arguments.SPID = request.Spid;
            arguments.MessageIdLeft = request.MessageIdLeft;
            Message message(home);
            return message.SendMailMSSQL(arguments);
        };
        pollers.push_back(std::make_unique<OutboxPoller>(home, section, runner,
                                                         [&log](const std::string& line) { log.Note(line); }));
        log.Note("serving the outbox of SQL section " + section);
    }
    return pollers;
}

}  // namespace

int RunServe(const InstallFolder& home, const ServeOptions& options) {
    const std::filesystem::file_time_type started = std::filesystem::file_time_type::clock::now();
    const sigset_t signals = StopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    RequestLog log(std::cerr, !StderrIsJournal());
    // A long-running process: SMTP connections are kept from one request to the next.
    SmtpConnectionCache::Enable(true);
    try {
        ServeSettings settings = LoadServeSettings(home);
        if (options.Port) settings.Port = *options.Port;
        ApiService service(home, settings, [home](const SendMailArguments& arguments) {
            Message message(home);
            return message.SendMailMSSQL(arguments);
        });
        HttpDaemon daemon(service, settings, log);
        daemon.Start();
        // Only once the listeners are this daemon's: a second one started by
        // mistake fails above and leaves the requests of the first alone.
        RemoveLeftovers(home, started, log);
        MakeTempFolder(home, log);
        const bool deliversBatches = ReadSchedulerKind(home) == SchedulerKind::Serve;
        log.Note("Pellora " PELLORA_VERSION " serving " + home.Root().string() + " on " + Listeners(settings, daemon) +
                 " with " + std::to_string(settings.Workers) + " workers" +
                 (deliversBatches ? ", delivering scheduled batches" : ""));
        std::unique_ptr<ScheduledDelivery> scheduled;
        if (deliversBatches) scheduled = std::make_unique<ScheduledDelivery>(home, log);
        std::vector<std::unique_ptr<OutboxPoller>> outboxes = StartOutboxes(home, log);
        NotifyService("READY=1\nSTATUS=serving " + home.Root().string() + " on " + Listeners(settings, daemon));
        int signal = 0;
        sigwait(&signals, &signal);
        service.SetStopping();
        NotifyService("STOPPING=1\nSTATUS=stopping: finishing the requests under way");
        scheduled.reset();
        outboxes.clear();
        Drain(daemon, log, signals, signal);
        return 0;
    } catch (const PelloraError& e) {
        log.Note("cannot start: Error " + std::to_string(e.Number()) + ": " + e.Description());
    } catch (const std::exception& e) {
        log.Note(std::string("cannot start: ") + e.what());
    }
    return 1;
}

CLI::App* AddServeCommand(CLI::App& app, ServeOptions& options, std::optional<std::string>& home) {
    CLI::App* serve = app.add_subcommand(
        "serve", "Run the daemon that databases call: HTTP/JSON on 127.0.0.1, until SIGTERM or SIGINT");
    serve->add_option("--port", options.Port, "TCP port on 127.0.0.1, overriding ApiPort (0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--home", home, "Installation folder (default: $PELLORA_HOME, else the program's folder)");
    return serve;
}

int RunServeCommand(const ServeOptions& options, const std::optional<std::string>& home) {
    try {
        return RunServe(InstallFolder::Resolve(home), options);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << ForTerminal(e.what(), LineBreaks::Kept) << "\n";
        return 1;
    }
}

}  // namespace pellora
