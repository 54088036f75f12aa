/*
 * Files mail units into the queue's tree of batches, tasks and units. ScheduleTasks first checks
 * the text of every unit, then hands them all to the store. The file store's Enqueue takes the
 * lock, parses the current text, merges the units through AddUnits and writes the result back,
 * holding the lock throughout so that no other writer's change is lost between reading and
 * replacing. The merge touches only the document in memory, so a failure before the final write
 * leaves the stored queue as it was.
 */
#include "server/queue/ScheduleTask.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"

#include <pugixml.hpp>


namespace pellora {
namespace {

std::string ScheduleSource() { return ServerSource("Utilities", "ScheduleTask"); }

// The ID alone identifies a batch, so units for the same run time or name gather in one element. A
// run without a time gets the zero date in runatdate, written "12/30/1899 12:00:00 AM".
pugi::xml_node FindOrAddBatch(pugi::xml_node root, const BatchRun& run) {
    const std::string id = run.Id();
    for (pugi::xml_node batch : root.children("batch"))
        if (id == batch.attribute("runat").value()) return batch;
    pugi::xml_node batch = root.append_child("batch");
    batch.append_attribute("runat") = id.c_str();
    batch.append_attribute("runatdate") = GeneralDateTime(run.RunTime.value_or(ZeroDateTime())).c_str();
    return batch;
}

// Recipient, title and sender together identify a task, compared exactly, letter case included.
// The body is stored only when the task is created: a later unit with another body joins the task
// without changing it.
pugi::xml_node FindOrAddTask(pugi::xml_node batch, const QueuedUnit& unit) {
    for (pugi::xml_node task : batch.children("task"))
        if (unit.Recipient == task.attribute("recipient").value() && unit.Title == task.attribute("title").value() &&
            unit.FromAddress == task.attribute("fromaddress").value())
            return task;
    pugi::xml_node task = batch.append_child("task");
    task.append_attribute("recipient") = unit.Recipient.c_str();
    task.append_attribute("title") = unit.Title.c_str();
    task.append_attribute("fromaddress") = unit.FromAddress.c_str();
    task.append_attribute("body") = unit.Body.c_str();
    return task;
}

// Copies of every unit, in the order queued, duplicates kept.
void AppendList(pugi::xml_node task, const char* name, const std::string& addresses) {
    // The first addresses go in without a leading separator: "" and "x" give "x", then "y;x" makes
    // it "x;y;x".
    const std::string existing = task.attribute(name).value();
    SetAttribute(task, name, existing.empty() ? addresses : existing + ";" + addresses);
}

// Brings the task up to date with its newest unit. Format is stored in lower case so that the
// comparison with "html" also holds for a unit that asked for "HTML". Copy lists grow with each
// unit, while replyto, exceptionmode and sqlserver take the values of the last one.
void UpdateTask(pugi::xml_node task, const QueuedUnit& unit) {
    // Once one unit needs html, the digest stays html.
    if (std::string(task.attribute("format").value()) != "html")
        SetAttribute(task, "format", LowerText(unit.MessageFormat));
    AppendList(task, "copyrecipients", unit.CopyRecipients);
    AppendList(task, "blindcopyrecipients", unit.BlindCopyRecipients);
    SetAttribute(task, "replyto", unit.ReplyTo);
    SetAttribute(task, "exceptionmode", unit.ExceptionMode);
    SetAttribute(task, "sqlserver", unit.SqlServer);
}

void AppendUnit(pugi::xml_node task, const QueuedUnit& unit, LocalTime now) {
    pugi::xml_node added = task.append_child("unit");
    added.append_attribute("guid") = unit.Guid.c_str();
    added.append_attribute("subject") = unit.Subject.c_str();
    added.append_attribute("date") = GeneralDateTime(now).c_str();
}

}  // namespace

// What Queue.xml keeps of the unit, by the names the request gives them.
void CheckStorable(const QueuedUnit& unit) {
    // The pairs hold references to the unit's own strings, so nothing is copied. The order matters
    // when several fields fail: the first one listed is named in the error.
    const std::pair<const char*, const std::string&> fields[] = {
        {"Recipients", unit.Recipient},
        {"CopyRecipients", unit.CopyRecipients},
        {"BlindCopyRecipients", unit.BlindCopyRecipients},
        {"Subject", unit.Subject},
        {"FromAddress", unit.FromAddress},
        {"ReplyTo", unit.ReplyTo},
        {"MessageFormat", unit.MessageFormat},
        {"SqlServer", unit.SqlServer},
        {"ExceptionMode", unit.ExceptionMode},
        {"the queue's title", unit.Title},
        {"the queue's body", unit.Body},
        {"Queue", unit.Run.Name},
        {"the request GUID", unit.Guid},
    };
    for (const auto& [field, value] : fields)
        if (const std::optional<std::string> found = UnstorableCharacter(value))
            throw PelloraError(kErrorUnstorableText, ScheduleSource(),
                               std::string(field) + " holds a character that the queue file cannot keep (" +
                                   *found + "); the mail was not queued.");
}

// Goes straight to Queue.xml without consulting the QueueStore setting, unlike OpenQueueStore.
FileQueueStore InstallationQueue(const InstallFolder& home) { return FileQueueStore(home.Locate("Queue.xml")); }

void ScheduleTask(QueueStore& store, const QueuedUnit& unit, const BatchStarter& startBatch,
                  const LocalClock& clock) {
    ScheduleTasks(store, {unit}, startBatch, clock);
}

void AddUnits(pugi::xml_node root, const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
              LocalTime now) {
    // IDs already passed to startBatch in this call: three units for "2005-03-14 08-30" register
    // that batch once. A named batch has no run time and is not registered at all.
    std::set<std::string> started;
    for (const QueuedUnit& unit : units) {
        const pugi::xml_node task = FindOrAddTask(FindOrAddBatch(root, unit.Run), unit);
        UpdateTask(task, unit);
        AppendUnit(task, unit, now);
        if (unit.Run.RunTime && startBatch && started.insert(unit.Run.Id()).second)
            startBatch(unit.Run.Id(), *unit.Run.RunTime);
    }
}

void FileQueueStore::Enqueue(const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                             const LocalClock& clock) {
    // Taken outside the try block, so a lock that cannot be had keeps its own error number instead
    // of becoming kErrorScheduleTask.
    const std::unique_ptr<QueueHandle> handle = Lock();
    try {
        pugi::xml_document document;
        const pugi::xml_node root = ParseQueue(document, handle->Read());
        // The clock is read once, after the wait for the lock, so all units of this call carry the
        // same date.
        AddUnits(root, units, startBatch, clock());
        // Must stay last: when startBatch raises, this line is not reached and no unit is queued.
        handle->Replace(QueueText(document));
    } catch (const PelloraError& e) {
        // An error that already has this number passes with its own source; others are raised
        // again under it, keeping only their text.
        if (e.Number() == kErrorScheduleTask) throw;
        throw PelloraError(kErrorScheduleTask, ScheduleSource(), e.Description());
    } catch (const std::exception& e) {
        throw PelloraError(kErrorScheduleTask, ScheduleSource(), e.what());
    }
}

void ScheduleTasks(QueueStore& store, const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                   const LocalClock& clock) {
    // All units are checked before the store sees one, so a single unstorable value keeps the
    // whole request out of the queue.
    for (const QueuedUnit& unit : units) CheckStorable(unit);
    store.Enqueue(units, startBatch, clock);
}

// A request with several recipients has a unit for each under the same GUID; the set keeps it
// once.
std::set<std::string> QueuedRequestGuids(QueueStore& store) {
    const std::string text = store.Snapshot();
    std::set<std::string> guids;
    pugi::xml_document document;
    pugi::xml_node root;
    try {
        root = ParseQueue(document, text);
    } catch (const QueueFault& e) {
        // Raised rather than returning an empty set, which a caller could not tell from a queue
        // that holds no requests.
        throw PelloraError(kErrorQueueUnreadable, ServerSource("Utilities", "QueuedRequestGuids"), e.what());
    }
    for (pugi::xml_node batch : root.children("batch"))
        for (pugi::xml_node task : batch.children("task"))
            for (pugi::xml_node unit : task.children("unit")) guids.insert(unit.attribute("guid").value());
    return guids;
}

}  // namespace pellora
