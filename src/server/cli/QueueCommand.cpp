/*
 * Carries out the queue subcommands. AddQueueCommand binds the command line to the options, and
 * while the line is parsed the chosen subcommand writes its own name into options.Action;
 * RunQueueCommand later branches on that name. The list and show branches read summaries from the
 * queue store and print them as JSON or as terminal lines, migrate fills a shared store from the
 * file store, and run-due prints one result per batch run. The remaining actions go through a
 * Queue object and print the rows it returns. What these branches throw is reported in
 * RunQueueCommand, which also turns it into the exit code.
 */
#include "server/cli/QueueCommand.h"

#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "server/cli/CommandOutput.h"
#include "runner/QueueRunner.h"
#include "server/queue/Queue.h"
#include "server/queue/PgQueueStore.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"
#include "server/request/RequestErrors.h"
#include "server/schedule/ScheduleBatchStarter.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace pellora {
namespace {

using nlohmann::json;

// A batch without a run time is one that waits to be asked for; BatchJson shows the same case as
// scheduled false and run_time null.
std::string RunTimeText(const BatchSummary& batch) {
    return batch.RunTime ? GeneralDateTime(*batch.RunTime) : "runs when asked for";
}

// The switch has no default, so a compiler can point out a TaskState added later; the return after
// it covers a value outside the enumeration. These words are part of the JSON output, so changing
// one changes what scripts read.
const char* StateName(TaskState state) {
    switch (state) {
        case TaskState::Waiting: return "waiting";
        case TaskState::Sent: return "sent";
        case TaskState::Failed: return "failed";
    }
    return "waiting";
}

// retry_at is written in either case, as null when no further attempt is set, so a reader can
// fetch the key without testing for it first.
json FailureJson(const TaskFailure& failure) {
    json out{{"number", failure.Number}, {"description", failure.Description}, {"date", failure.Date},
             {"attempts", failure.Attempts}, {"permanent", failure.Permanent}};
    out["retry_at"] = failure.RetryAt ? json(GeneralDateTime(*failure.RetryAt)) : json(nullptr);
    return out;
}

// The keys failure and unit_list are left out when there is nothing to put in them, unlike
// retry_at with its null, so a reader has to test for them. units is the count, unit_list the
// units themselves.
json TaskJson(const TaskSummary& task) {
    json out{{"recipient", task.Recipient}, {"title", task.Title},   {"from", task.FromAddress},
             {"format", task.Format},       {"units", task.Units},   {"status", task.Status},
             {"state", StateName(task.State)}};
    if (task.Failure) out["failure"] = FailureJson(*task.Failure);
    if (!task.UnitList.empty()) {
        json units = json::array();
        for (const UnitSummary& unit : task.UnitList)
            units.push_back({{"guid", unit.Guid}, {"date", unit.Date}, {"subject", unit.Subject},
                             {"bytes", unit.Bytes}, {"details_present", unit.Present}});
        out["unit_list"] = units;
    }
    return out;
}

// Serves both list and show; PrintShow adds its job keys to the object returned here. Times are
// null when unset, but error is left out altogether when the batch has none.
json BatchJson(const BatchSummary& batch) {
    // Made an array from the start: a default json value is null, so a batch without tasks would
    // otherwise print null instead of [].
    json tasks = json::array();
    for (const TaskSummary& task : batch.Tasks) tasks.push_back(TaskJson(task));
    json out{{"id", batch.Id}, {"scheduled", batch.RunTime.has_value()}, {"units", batch.Units()}, {"tasks", tasks}};
    out["run_time"] = batch.RunTime ? json(GeneralDateTime(*batch.RunTime)) : json(nullptr);
    out["retry_at"] = batch.RetryAt ? json(GeneralDateTime(*batch.RetryAt)) : json(nullptr);
    if (!batch.Error.empty()) out["error"] = {{"description", batch.Error}, {"date", batch.ErrorDate}};
    return out;
}

// Looks at the state only to pick out sent tasks; after that the recorded failure decides. A task
// with no failure on record reads "waiting", and one that failed with number 50620 on its second
// attempt reads "failed <date> (error 50620, attempt 2): <description>", followed by the next
// attempt's time or, without one, by the command that starts it by hand.
std::string TaskStateText(const TaskSummary& task) {
    if (task.State == TaskState::Sent) return task.Status;
    if (!task.Failure) return "waiting";
    const TaskFailure& failure = *task.Failure;
    std::string text = "failed " + failure.Date + " (error " + std::to_string(failure.Number) + ", attempt " +
                       std::to_string(failure.Attempts) + "): " + OneLine(failure.Description);
    if (failure.RetryAt) text += "; tried again at " + GeneralDateTime(*failure.RetryAt);
    else text += "; not tried again by itself (pellora queue retry)";
    return text;
}

// Only appends an s: 1 gives "1 unit", 0 gives "0 units". Migrate therefore spells out "batches"
// itself.
std::string Plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// The short form for list. Text that comes from the queue passes through ForTerminal before it is
// printed, and a new field should do the same; the JSON path takes the raw values and leaves
// escaping to DumpJson.
void PrintBatch(const BatchSummary& batch) {
    std::cout << ForTerminal(batch.Id) << "  (" << RunTimeText(batch) << ")  " << Plural(batch.Tasks.size(), "task")
              << ", " << Plural(batch.Units(), "unit") << "\n";
    if (!batch.Error.empty())
        std::cout << "  failed " << ForTerminal(batch.ErrorDate) << ": " << ForTerminal(batch.Error) << "\n";
    for (const TaskSummary& task : batch.Tasks) {
        std::cout << "  to " << ForTerminal(task.Recipient) << "  \"" << ForTerminal(task.Title) << "\"";
        if (!task.FromAddress.empty()) std::cout << "  from " << ForTerminal(task.FromAddress);
        std::cout << "  " << Plural(task.Units, "unit");
        // A task still waiting gets no remark, so a line without parentheses at its end means
        // waiting.
        if (task.State != TaskState::Waiting) std::cout << "  (" << ForTerminal(TaskStateText(task)) << ")";
        std::cout << "\n";
    }
}

// Three answers in an optional: empty when the daemon delivers and there is no job to look for,
// otherwise whether an atd job exists.
std::string JobText(const std::optional<bool>& job) {
    if (!job) return "delivered by the daemon when due (Scheduler=serve)";
    return *job ? "an atd job will run it" : "no atd job will run it";
}

// Reads the batch before asking about its job. OpenQueueStore and ShowBatch stand outside the try
// block, so their failures end the command, while a scheduler that cannot be asked costs only the
// job information.
int PrintShow(const InstallFolder& home, const std::string& id, bool asJson) {
    const std::unique_ptr<QueueStore> store = OpenQueueStore(home);
    const BatchSummary batch = ShowBatch(home, *store, id);
    std::optional<bool> job;
    std::string jobFailure;
    try {
        job = BatchJobExists(home, id);
    } catch (const std::exception& e) {
        // Kept as text instead of rethrown, so that the batch is still shown; from here on a
        // filled jobFailure means that job holds no answer.
        jobFailure = e.what();
    }
    if (asJson) {
        json out = BatchJson(batch);
        // job is true or false for an atd job, the string "serve" when the daemon delivers, and
        // null when the question failed, in which case job_error says why.
        out["job"] = jobFailure.empty() ? (job ? json(*job) : json("serve")) : json(nullptr);
        if (!jobFailure.empty()) out["job_error"] = jobFailure;
        std::cout << DumpJson(out) << "\n";
        return 0;
    }
    std::cout << ForTerminal(batch.Id) << "  (" << RunTimeText(batch) << ")  "
              << (jobFailure.empty() ? JobText(job) : "the scheduler could not be asked: " + ForTerminal(jobFailure))
              << "\n";
    if (!batch.Error.empty())
        std::cout << "  failed " << ForTerminal(batch.ErrorDate) << ": " << ForTerminal(OneLine(batch.Error)) << "\n";
    if (batch.RetryAt) std::cout << "  tried again at " << GeneralDateTime(*batch.RetryAt) << "\n";
    // Raised before it is printed, so the first task is 1. This is the number "queue drop --task"
    // takes, so both must keep counting from 1 in the same order.
    std::size_t number = 0;
    for (const TaskSummary& task : batch.Tasks) {
        std::cout << "  task " << ++number << ": to " << ForTerminal(task.Recipient) << "  \"" << ForTerminal(task.Title)
                  << "\"";
        if (!task.FromAddress.empty()) std::cout << "  from " << ForTerminal(task.FromAddress);
        std::cout << "  " << ForTerminal(TaskStateText(task)) << "\n";
        for (const UnitSummary& unit : task.UnitList) {
            std::cout << "    " << ForTerminal(unit.Date) << "  ";
            if (unit.Present) std::cout << "\"" << ForTerminal(unit.Subject) << "\"  " << unit.Bytes << " bytes";
            else std::cout << "its files are missing (" << ForTerminal(unit.Guid) << ")";
            std::cout << "\n";
        }
    }
    return 0;
}

// An empty queue is a success: JSON gives an empty batches array, text says so in words, and the
// exit code is 0 both ways.
int PrintList(const InstallFolder& home, bool asJson) {
    const std::unique_ptr<QueueStore> store = OpenQueueStore(home);
    const std::vector<BatchSummary> batches = ListQueue(*store);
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
        // Once set, the flag stays set, so a later batch that succeeds does not hide an earlier
        // failure from the exit code.
        failed = failed || run.Outcome.Status == RunStatus::Failed;
        if (asJson)
            list.push_back({{"id", run.BatchId}, {"type", TypeName(run.Outcome.Entry.Type)},
                            {"text", run.Outcome.Entry.Text}});
        else
            std::cout << ForTerminal(run.BatchId) << ": " << ForTerminal(OneLine(run.Outcome.Entry.Text)) << "\n";
    }
    // The JSON rows are gathered and printed as one document after the loop, which keeps standard
    // output parseable as a whole; no runs at all still give an empty runs array.
    if (asJson) std::cout << DumpJson(json{{"runs", list}}) << "\n";
    else if (runs.empty()) std::cout << "No batch is due.\n";
    return failed ? 1 : 0;
}

// Every batch of Queue.xml, with its files, into the shared store at `to`.
int Migrate(const InstallFolder& home, const std::string& to, bool asJson) {
    // Checked first, so an address that is refused stops the command before the shared store or
    // Queue.xml is opened.
    CheckQueueStoreAddress(to);
    PgQueueStore target(home, to, ReadSharedQueueLimits(home));
    // Takes the file store directly where list and show go through OpenQueueStore, because
    // Queue.xml is the source here. MigrateFrom is called on the target, which pulls the batches
    // in; the message that Queue.xml is empty is reached only once that call has returned.
    FileQueueStore file = InstallationQueue(home);
    const std::size_t moved = target.MigrateFrom(file);
    if (asJson) {
        std::cout << DumpJson(json{{"batches_moved", moved}}) << "\n";
    } else {
        std::cout << moved << (moved == 1 ? " batch" : " batches") << " moved; Queue.xml is empty.\n"
                  << "Set QueueStore in [ADMIN:Pellora] to the same address on every host that shares the queue.\n";
    }
    return 0;
}

}  // namespace

// CLI11 keeps references to options and home and fills them during parsing, so both must outlive
// the app.
CLI::App* AddQueueCommand(CLI::App& app, QueueCommandOptions& options, std::optional<std::string>& home) {
    CLI::App* queue = app.add_subcommand("queue", "Deliver, drop or list the batches of queued mail");
    queue->add_option("--home", home, "Installation folder");
    queue->add_flag("--json", options.Json, "Print the outcome as JSON on standard output");
    // Exactly one subcommand has to be given. That is why the subcommands below can share one
    // BatchId, and why Action is set by the time RunQueueCommand reads it.
    queue->require_subcommand(1);
    CLI::App* process = queue->add_subcommand("process", "Send the batch's digests now and remove the batch");
    process->add_option("id", options.BatchId, "Batch ID (e.g. \"2026-12-16 08-00\") or name")->required();
    CLI::App* retry = queue->add_subcommand("retry", "Send the batch's failed digests again now");
    retry->add_option("id", options.BatchId, "Batch ID or name")->required();
    CLI::App* clear = queue->add_subcommand("clear", "Remove the batch without sending it");
    clear->add_option("id", options.BatchId, "Batch ID or name")->required();
    CLI::App* drop = queue->add_subcommand("drop", "Remove one task of the batch unsent, with its files");
    drop->add_option("id", options.BatchId, "Batch ID or name")->required();
    // Refuses 0, which is also the value Task holds when no number was given.
    drop->add_option("--task", options.Task, "The task's number, as queue show lists it")
        ->required()
        ->check(CLI::PositiveNumber);
    queue->add_subcommand("list", "Show the batches with their run times, tasks, units and errors");
    CLI::App* show = queue->add_subcommand(
        "show", "Show one batch: every task and unit, its state, and whether a job will run it");
    show->add_option("id", options.BatchId, "Batch ID or name")->required();
    queue->add_subcommand("run-due",
                          "Deliver every scheduled batch whose run time has passed and that has not failed, "
                          "as pelrun would (for instance after the machine was down)");
    CLI::App* migrate = queue->add_subcommand(
        "migrate", "Move every batch of Queue.xml, with its files, into a shared store in one transaction");
    migrate->add_option("--to", options.To, "The shared store: a postgresql:// address or libpq keywords")
        ->required();
    // An empty filter makes CLI11 return every subcommand defined so far, not just the parsed
    // ones, so this loop has to follow the last add_subcommand. Repeating the two options here
    // lets "queue --json list" and "queue list --json" mean the same.
    for (CLI::App* sub : queue->get_subcommands({})) {
        sub->add_flag("--json", options.Json, "Print the outcome as JSON on standard output");
        sub->add_option("--home", home, "Installation folder");
        // sub is captured by value because the loop variable is gone when parsing calls this. The
        // name given to add_subcommand becomes Action, so renaming a subcommand means changing the
        // comparison in RunQueueCommand too.
        sub->callback([&options, sub] { options.Action = sub->get_name(); });
    }
    return queue;
}

// The folder is resolved inside the try block, so a failure there is printed in the same form,
// text or JSON, as one from the action itself.
int RunQueueCommand(const QueueCommandOptions& options, const std::optional<std::string>& home) {
    try {
        const InstallFolder folder = InstallFolder::Resolve(home);
        if (options.Action == "list") return PrintList(folder, options.Json);
        if (options.Action == "show") return PrintShow(folder, options.BatchId, options.Json);
        if (options.Action == "migrate") return Migrate(folder, options.To, options.Json);
        if (options.Action == "run-due")
            return PrintDueRuns(RunDueBatches(folder, LocalNow, MakeRetryStarter(folder)), options.Json);
        // Reached only by process, retry, drop and clear; the actions above have returned without
        // building a Queue.
        Queue queue(folder, LocalNow, MakeRetryStarter(folder));
        std::vector<std::string> rows;
        // The last branch takes whatever is not named before it, which today is clear. A new
        // subcommand without its own test would fall through to it and remove the batch.
        if (options.Action == "process") rows = queue.ProcessQueue(options.BatchId);
        else if (options.Action == "retry") rows = queue.RetryQueue(options.BatchId);
        else if (options.Action == "drop") rows = queue.DropTask(options.BatchId, options.Task);
        else rows = queue.ClearQueue(options.BatchId);
        return PrintRows(rows, options.Json);
    } catch (const PelloraError& e) {
        return PrintFailure(e, options.Json);
    } catch (const std::exception& e) {
        // Wrapped in a PelloraError with a general number, so that PrintFailure gets a number and
        // a source for foreign exceptions as well.
        return PrintFailure(PelloraError(kErrorUnexpected, "pellora queue", e.what()), options.Json);
    }
}

}  // namespace pellora
