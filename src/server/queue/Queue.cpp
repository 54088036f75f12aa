/*
 * Delivers queued batches, retries their failed tasks, and drops single tasks or whole batches.
 * These operations run inside one guard that opens a store and a session, hands both to the work,
 * and turns a standard exception into a PelloraError naming the step reached. Delivery finds the
 * batch first, then claims, sends, marks and saves one task at a time, and at the end removes the
 * batch or saves it and sets its retry. The step text is shared by reference, so it must be set
 * before the call it describes.
 */
#include "server/queue/Queue.h"

#include "server/queue/QueueDigest.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/format/BodyContent.h"
#include "server/format/FormatErrors.h"
#include "server/format/OutputBudget.h"
#include "server/format/TempFiles.h"
#include "server/history/RequestHistory.h"
#include "server/mail/FailOverMail.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/NextRun.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/ScheduleTask.h"
#include "server/queue/TaskState.h"
#include "server/settings/INIFile.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace pellora {
namespace {

// The session opened for one operation, and the batch once found.
struct OpenQueue {
    // Members are destroyed in reverse order, so Store has to stay declared above Session.
    std::unique_ptr<QueueStore> Store;  // outlives its session
    std::unique_ptr<QueueSession> Session;
    // A pugi node is a handle that owns nothing. Work that removes the batch sets this back to
    // empty, so that later code does not write to a node that is gone.
    pugi::xml_node Batch;  // empty until found
};

// Every failure ends here: the batch (when found) is marked, what the
// session changed kept, and the failure raised with the step.
[[noreturn]] void FailBatch(OpenQueue& queue, const std::string& step, std::int32_t number,
                            const std::string& description, bool markBatch, LocalTime now) {
    // Delivery asks for the mark; dropping and clearing do not, so their failures leave the
    // batch's error text as it was.
    if (markBatch && queue.Batch) {
        SetAttribute(queue.Batch, "error", description);
        SetAttribute(queue.Batch, "errordate", GeneralDateTime(now));
    }
    // Session is still null when opening the store was what failed, and then there is nothing to
    // keep.
    if (queue.Session) queue.Session->SaveOnFailure(queue.Batch);
    throw PelloraError(number, ServerSource("Message", "t:" + step), description);
}

// Runs work on a freshly opened session and returns its rows. The failure is copied out of the
// handlers while queue stays alive outside the try, so FailBatch can still save through the open
// session. A system_error keeps its own code and must be caught before std::exception, which would
// otherwise swallow it under kErrorUnexpected.
template <typename Work>
std::vector<std::string> RunGuarded(const InstallFolder& home, std::string& step, bool markBatch,
                                    const LocalClock& clock, Work work) {
    OpenQueue queue;
    std::optional<PelloraError> failure;
    try {
        step = "GetHandle";
        queue.Store = OpenQueueStore(home);
        queue.Session = queue.Store->Open(step);
        return work(queue);
    } catch (const PelloraError& e) {
        failure.emplace(e);
    } catch (const std::system_error& e) {
        failure.emplace(e.code().value(), "", e.what());
    } catch (const std::exception& e) {
        failure.emplace(kErrorUnexpected, "", e.what());
    }
    FailBatch(queue, step, failure->Number(), failure->Description(), markBatch, clock());
}

}  // namespace


Queue::Queue(InstallFolder home, LocalClock clock, BatchStarter startRetry)
    : home_(std::move(home)), clock_(std::move(clock)), startRetry_(std::move(startRetry)) {}

// Sets, replaces or cancels the job that will retry this batch. An empty batch node means the
// batch is gone and counts as having no retry. The last entry of rows is always an open slot: a
// message fills it and a new empty entry follows, so callers must pass at least one entry.
void Queue::ScheduleRetry(const pugi::xml_node& batch, const std::string& BatchID, bool hadRetry,
                          std::vector<std::string>& rows) const {
    if (!startRetry_) return;
    const std::optional<LocalTime> retry = batch ? NextRetryOf(batch) : std::nullopt;
    if (!retry) {
        // A retry job left behind would run pelrun for a batch that is done.
        if (hadRetry) try {
                // NoRunTime() in place of a time withdraws the job. A failure to do so is dropped
                // without a row, so it does not change the outcome of the delivery.
                startRetry_(BatchID, NoRunTime());
            } catch (const std::exception&) {
            }
        return;
    }
    try {
        startRetry_(BatchID, *retry);
    } catch (const std::exception& e) {
        // The retry is still in the file: run-due or the daemon finds it.
        rows.back() = OnOneLine("The retry at " + GeneralDateTime(*retry) + " could not be scheduled: " + e.what());
        // The extra entry also tells Deliver that something was reported, since it looks for more
        // than one row at its end.
        rows.emplace_back();
    }
}

namespace {

// Shared by the Queue objects of this process, hence atomic; it starts again at zero with the
// process.
std::atomic<std::uint64_t> processRetries{0};


// What the history keeps of one digest, sent or not.
void RecordDigest(const InstallFolder& home, const pugi::xml_node& task, std::chrono::system_clock::time_point start,
                  std::uint64_t bytes, std::int32_t errorNumber) {
    const auto now = std::chrono::system_clock::now();
    const int recipients = CountRecipients(Attribute(task, "recipient"), Attribute(task, "copyrecipients"),
                                           Attribute(task, "blindcopyrecipients"));
    // An error number of 0 means sent: it selects kResultDigestSent and a final 1, while another
    // number selects kResultFailed and a final 0.
    RecordQuietly(home, HistoryEntry{std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count(),
                                     task.attribute("sqlserver").value(), "(queue)", task.attribute("title").value(),
                                     recipients, errorNumber == 0 ? kResultDigestSent : kResultFailed, errorNumber,
                                     bytes,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(),
                                     errorNumber == 0 ? 1 : 0});
}

// Sends one task's digest; raises its failure, the step naming where it came.
void SendDigest(const InstallFolder& home, pugi::xml_node task, const DetailsLoader& details, FailOverMail& mail,
                std::vector<std::string>& rows, std::string& step) {
    step = "Unit Loop";
    Digest digest = BuildDigest(home, task, details);
    step = "Load INI";
    INIFile settings(home);
    settings.LoadSQLIni(Attribute(task, "sqlserver"));
    step = "Exception Mode";
    const MailMessage message = DigestMessage(task, std::move(digest), settings);
    // Checked before Send, so a digest refused here never reaches a mail server.
    CheckDigestSize(message, settings);
    mail.Send(message, settings.GetSetting("PrimaryMailServer"), settings.GetSetting("SecondaryMailServer"), rows,
              step);
}

// "continue" for this task (by its own mode, else its server's setting).
bool ContinuesAfter(const InstallFolder& home, const pugi::xml_node& task) {
    // Loading the settings may be the very thing that failed in SendDigest. The task's own
    // attribute then decides alone, so the first failure is not replaced by a second one.
    try {
        INIFile settings(home);
        settings.LoadSQLIni(Attribute(task, "sqlserver"));
        return ParseExceptionMode(TaskExceptionMode(task, settings)) == ExceptionMode::Continue;
    } catch (const std::exception&) {
        return ParseExceptionMode(Attribute(task, "exceptionmode")) == ExceptionMode::Continue;
    }
}

// An empty batch node has no children, so the answer for it is false.
bool HasFailedTask(const pugi::xml_node& batch) {
    for (pugi::xml_node task : batch.children("task"))
        if (StateOf(task) == TaskState::Failed) return true;
    return false;
}

std::string FailedDigestRow(const pugi::xml_node& task, const PelloraError& failure) {
    return OnOneLine("Error emailing the digest to " + Attribute(task, "recipient") + ". " + failure.Description());
}

}  // namespace

std::vector<std::string> Queue::ProcessQueue(const std::string& BatchID) { return Deliver(BatchID, false); }

std::vector<std::string> Queue::RetryQueue(const std::string& BatchID) { return Deliver(BatchID, true); }

// Each claimed task ends as sent or failed and is saved before the next claim. With failedOnly, a
// batch without a failed task is refused before anything is claimed.
std::vector<std::string> Queue::Deliver(const std::string& BatchID, bool failedOnly) {
    return RunGuarded(home_, step_, true, clock_, [&](OpenQueue& queue) {
        QueueSession& session = *queue.Session;
        step_ = "GetBatch";
        queue.Batch = session.FindBatch(BatchID);
        if (failedOnly && !HasFailedTask(queue.Batch))
            throw PelloraError(kErrorNothingToRetry, ServerSource("Queue", "RetryQueue"),
                               "The batch " + BatchID + " has no failed task to try again.");
        // Read before the first claim, so that a failure here stops the run before mail goes out.
        const RetryPolicy policy = ReadRetryPolicy(home_);
        // Taken before the loop, because marking tasks changes the retry times and ScheduleRetry
        // must know whether an earlier job may exist.
        const bool hadRetry = NextRetryOf(queue.Batch).has_value();
        const DetailsLoader details = session.Details();
        std::vector<std::string> rows{""};
        // One mail object per server for the whole batch: one connection each.
        FailOverMail mail(home_);
        std::size_t failed = 0;
        for (;;) {
            step_ = "Task Loop";
            // An empty node means nothing is left to claim, not that the batch is finished:
            // another daemon may still hold some of its tasks.
            const pugi::xml_node task = session.ClaimNext(failedOnly);
            if (!task) break;
            // The state is read before sending, since MarkFailed and MarkSent overwrite it.
            if (StateOf(task) == TaskState::Failed) ++processRetries;
            const auto start = std::chrono::system_clock::now();
            // The counter runs on over the whole batch, so one digest's size is a difference: 5000
            // before and 8200 after gives 3200.
            const std::uint64_t before = mail.BytesSubmitted();
            try {
                SendDigest(home_, task, details, mail, rows, step_);
            } catch (const PelloraError& e) {
                MarkFailed(task, e, clock_(), policy);
                RecordDigest(home_, task, start, 0, e.Number());
                if (!ContinuesAfter(home_, task)) {
                    session.SaveTask(task);
                    // The throw discards the rows, but ScheduleRetry writes to the last entry, so
                    // it needs a list that has one.
                    std::vector<std::string> ignored{""};
                    ScheduleRetry(session.Refresh(), BatchID, hadRetry, ignored);
                    throw;  // the batch stops here; the next run resumes here
                }
                ++failed;
                rows.back() = FailedDigestRow(task, e);
                rows.emplace_back();
                session.SaveTask(task);
                continue;
            }
            // Marked and written at once: a run killed after this sends the next task first.
            MarkSent(task, clock_());
            session.SaveTask(task);
            RecordDigest(home_, task, start, mail.BytesSubmitted() - before, 0);
        }
        // Fetched again so that the decisions below also see what other deliveries have marked
        // meanwhile.
        queue.Batch = session.Refresh();
        // A failure another delivery of a shared batch met stays marked.
        if (!HasFailedTask(queue.Batch)) {
            queue.Batch.remove_attribute("error");
            queue.Batch.remove_attribute("errordate");
        }
        // Counts failures of this run. With one failure, rows is the error row and an empty slot,
        // and the slot becomes the closing "Queue processed with errors".
        if (failed > 0) {
            step_ = "SaveXML";
            SetAttribute(queue.Batch, "error",
                         std::to_string(failed) + (failed == 1 ? " digest" : " digests") +
                             " could not be sent; pellora queue show " + BatchID + " lists them.");
            SetAttribute(queue.Batch, "errordate", GeneralDateTime(clock_()));
            session.SaveBatch(queue.Batch);
            ScheduleRetry(queue.Batch, BatchID, hadRetry, rows);
            rows.back() = "Queue processed with errors";
            return rows;
        }
        // A retry leaves the waiting tasks to their run; a shared store's
        // batch keeps the tasks other daemons are sending.
        bool removed = false;
        if (!HasUnsentTask(queue.Batch)) {
            step_ = "Remove Batch";
            // May return false, and the batch is then saved below like one with tasks still
            // waiting.
            removed = session.RemoveBatch(false, true);
            if (removed) queue.Batch = {};
        }
        if (!removed) {
            step_ = "SaveXML";
            session.SaveBatch(queue.Batch);
        }
        // After a removal the node is empty, so this withdraws an earlier retry job.
        ScheduleRetry(queue.Batch, BatchID, hadRetry, rows);
        // A single entry is the untouched first slot, meaning nothing was reported. A retry that
        // could not be scheduled leaves two, so the run closes with errors though the digests went
        // out.
        if (rows.size() > 1)
            rows.back() = "Queue processed with errors";
        else
            rows = {"Queue processed"};
        return rows;
    });
}

std::uint64_t Queue::RetriesByProcess() { return processRetries.load(); }

// Tasks are numbered from 1 in document order, so 0 matches none.
std::vector<std::string> Queue::DropTask(const std::string& BatchID, std::size_t number) {
    return RunGuarded(home_, step_, false, clock_, [&](OpenQueue& queue) {
        step_ = "GetBatch";
        queue.Batch = queue.Session->FindBatch(BatchID);
        pugi::xml_node task;
        std::size_t index = 0;
        // The loop does not stop at the match, so index ends as the number of tasks for the
        // message: asking for task 5 of 3 reports "has 3 tasks, so no task 5".
        for (pugi::xml_node candidate : queue.Batch.children("task"))
            if (++index == number) task = candidate;
        if (!task)
            throw PelloraError(kErrorNothingToRetry, ServerSource("Queue", "DropTask"),
                               "The batch " + BatchID + " has " + std::to_string(index) + (index == 1 ? " task" : " tasks") +
                                   ", so no task " + std::to_string(number) + ".");
        step_ = "SaveXML";
        queue.Session->RemoveTask(task);
        queue.Batch = {};
        return std::vector<std::string>{"Task dropped"};
    });
}

std::vector<std::string> Queue::ClearQueue(const std::string& BatchID) {
    return RunGuarded(home_, step_, false, clock_, [&](OpenQueue& queue) {
        step_ = "GetBatch";
        queue.Batch = queue.Session->FindBatch(BatchID);
        step_ = "SaveXML";
        // Unlike Deliver, this does not look at the tasks' states first.
        queue.Session->RemoveBatch(true, false);
        queue.Batch = {};
        return std::vector<std::string>{"Queue Cleared"};
    });
}

}  // namespace pellora
