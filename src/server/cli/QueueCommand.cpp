#include "server/cli/QueueCommand.h"

#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "server/cli/CommandOutput.h"
#include "runner/QueueRunner.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"
#include "server/request/RequestErrors.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace pellora {
namespace {

using nlohmann::json;

std::string RunTimeText(const BatchSummary& batch) {
    return batch.RunTime ? GeneralDateTime(*batch.RunTime) : "runs when asked for";
}

json BatchJson(const BatchSummary& batch) {
    json tasks = json::array();
    for (const TaskSummary& task : batch.Tasks)
        tasks.push_back({{"recipient", task.Recipient}, {"title", task.Title}, {"from", task.FromAddress},
                         {"format", task.Format}, {"units", task.Units}, {"status", task.Status}});
    json out{{"id", batch.Id}, {"scheduled", batch.RunTime.has_value()}, {"units", batch.Units()}, {"tasks", tasks}};
    out["run_time"] = batch.RunTime ? json(GeneralDateTime(*batch.RunTime)) : json(nullptr);
    if (!batch.Error.empty()) out["error"] = {{"description", batch.Error}, {"date", batch.ErrorDate}};
    return out;
}

std::string Plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

void PrintBatch(const BatchSummary& batch) {
    std::cout << ForTerminal(batch.Id) << "  (" << RunTimeText(batch) << ")  " << Plural(batch.Tasks.size(), "task")
              << ", " << Plural(batch.Units(), "unit") << "\n";
    if (!batch.Error.empty())
        std::cout << "  failed " << ForTerminal(batch.ErrorDate) << ": " << ForTerminal(batch.Error) << "\n";
    for (const TaskSummary& task : batch.Tasks) {
        std::cout << "  to " << ForTerminal(task.Recipient) << "  \"" << ForTerminal(task.Title) << "\"";
        if (!task.FromAddress.empty()) std::cout << "  from " << ForTerminal(task.FromAddress);
        std::cout << "  " << Plural(task.Units, "unit");
        if (!task.Status.empty()) std::cout << "  (" << ForTerminal(task.Status) << ")";
        std::cout << "\n";
    }
}

int PrintList(const InstallFolder& home, bool asJson) {
    FileQueueStore store = InstallationQueue(home);
    const std::vector<BatchSummary> batches = ListQueue(store);
    if (asJson) {
        json list = json::array();
        for (const BatchSummary& batch : batches) list.push_back(BatchJson(batch));
        std::cout << DumpJson(json{{"batches", list}}) << "\n";
    } else if (batches.empty()) {
        std::cout << "The queue is empty.\n";
    } else {
        for (const BatchSummary& batch : batches) PrintBatch(batch);
    }
    return 0;
}

// One line per batch run; exit code 1 when any of them failed.
int PrintDueRuns(const std::vector<DueRun>& runs, bool asJson) {
    bool failed = false;
    json list = json::array();
    for (const DueRun& run : runs) {
        failed = failed || run.Outcome.Status == RunStatus::Failed;
        if (asJson)
            list.push_back({{"id", run.BatchId}, {"type", TypeName(run.Outcome.Entry.Type)},
                            {"text", run.Outcome.Entry.Text}});
        else
            std::cout << ForTerminal(run.BatchId) << ": " << ForTerminal(OneLine(run.Outcome.Entry.Text)) << "\n";
    }
    if (asJson) std::cout << DumpJson(json{{"runs", list}}) << "\n";
    else if (runs.empty()) std::cout << "No batch is due.\n";
    return failed ? 1 : 0;
}

}  // namespace

CLI::App* AddQueueCommand(CLI::App& app, QueueCommandOptions& options, std::optional<std::string>& home) {
    CLI::App* queue = app.add_subcommand("queue", "Deliver, drop or list the batches of queued mail");
    queue->add_option("--home", home, "Installation folder");
    queue->add_flag("--json", options.Json, "Print the outcome as JSON on standard output");
    queue->require_subcommand(1);
    CLI::App* process = queue->add_subcommand("process", "Send the batch's digests now and remove the batch");
    process->add_option("id", options.BatchId, "Batch ID (e.g. \"2026-12-16 08-00\") or name")->required();
    CLI::App* clear = queue->add_subcommand("clear", "Remove the batch without sending it");
    clear->add_option("id", options.BatchId, "Batch ID or name")->required();
    queue->add_subcommand("list", "Show the batches with their run times, tasks, units and errors");
    queue->add_subcommand("run-due",
                          "Deliver every scheduled batch whose run time has passed and that has not failed, "
                          "as pelrun would (for instance after the machine was down)");
    for (CLI::App* sub : queue->get_subcommands({})) {
        sub->add_flag("--json", options.Json, "Print the outcome as JSON on standard output");
        sub->add_option("--home", home, "Installation folder");
        sub->callback([&options, sub] { options.Action = sub->get_name(); });
    }
    return queue;
}

int RunQueueCommand(const QueueCommandOptions& options, const std::optional<std::string>& home) {
    try {
        const InstallFolder folder = InstallFolder::Resolve(home);
        if (options.Action == "list") return PrintList(folder, options.Json);
        if (options.Action == "run-due") return PrintDueRuns(RunDueBatches(folder), options.Json);
        Queue queue(folder);
        const std::vector<std::string> rows =
            options.Action == "process" ? queue.ProcessQueue(options.BatchId) : queue.ClearQueue(options.BatchId);
        return PrintRows(rows, options.Json);
    } catch (const PelloraError& e) {
        return PrintFailure(e, options.Json);
    } catch (const std::exception& e) {
        return PrintFailure(PelloraError(kErrorUnexpected, "pellora queue", e.what()), options.Json);
    }
}

}  // namespace pellora
