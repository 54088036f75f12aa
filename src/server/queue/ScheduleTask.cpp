#include "server/queue/ScheduleTask.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/queue/QueueErrors.h"

#include <pugixml.hpp>

#include <sstream>

namespace pellora {
namespace {

std::string ScheduleSource() { return ServerSource("Utilities", "ScheduleTask"); }

// A failure inside the lock that is not yet the caller's error.
struct QueueFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The document's root element; the queue text must have one.
pugi::xml_node ParseQueue(pugi::xml_document& document, const std::string& text) {
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw QueueFault(std::string("Queue.xml is not XML: ") + parsed.description());
    pugi::xml_node root = document.document_element();
    if (!root) throw QueueFault("Queue.xml has no root element");
    return root;
}

std::string QueueText(const pugi::xml_document& document) {
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

pugi::xml_node FindOrAddBatch(pugi::xml_node root, const BatchRun& run) {
    const std::string id = run.Id();
    for (pugi::xml_node batch : root.children("batch"))
        if (id == batch.attribute("runat").value()) return batch;
    pugi::xml_node batch = root.append_child("batch");
    batch.append_attribute("runat") = id.c_str();
    batch.append_attribute("runatdate") = GeneralDateTime(run.RunTime.value_or(ZeroDateTime())).c_str();
    return batch;
}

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

void SetAttribute(pugi::xml_node node, const char* name, const std::string& value) {
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute = value.c_str();
}

// Copies of every unit, in the order queued, duplicates kept.
void AppendList(pugi::xml_node task, const char* name, const std::string& addresses) {
    const std::string existing = task.attribute(name).value();
    SetAttribute(task, name, existing.empty() ? addresses : existing + ";" + addresses);
}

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

FileQueueStore InstallationQueue(const InstallFolder& home) { return FileQueueStore(home.Locate("Queue.xml")); }

void ScheduleTask(QueueStore& store, const QueuedUnit& unit, const BatchStarter& startBatch,
                  const LocalClock& clock) {
    const std::unique_ptr<QueueHandle> handle = store.Lock();
    try {
        pugi::xml_document document;
        const pugi::xml_node root = ParseQueue(document, handle->Read());
        const pugi::xml_node task = FindOrAddTask(FindOrAddBatch(root, unit.Run), unit);
        UpdateTask(task, unit);
        AppendUnit(task, unit, clock());
        if (unit.Run.RunTime && startBatch) startBatch(unit.Run.Id(), *unit.Run.RunTime);
        handle->Replace(QueueText(document));
    } catch (const PelloraError& e) {
        if (e.Number() == kErrorScheduleTask) throw;
        throw PelloraError(kErrorScheduleTask, ScheduleSource(), e.Description());
    } catch (const std::exception& e) {
        throw PelloraError(kErrorScheduleTask, ScheduleSource(), e.what());
    }
}

std::set<std::string> QueuedRequestGuids(QueueStore& store) {
    const std::unique_ptr<QueueHandle> handle = store.Lock();
    const std::string text = handle->Read();
    std::set<std::string> guids;
    // Nothing was ever queued.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return guids;
    pugi::xml_document document;
    pugi::xml_node root;
    try {
        root = ParseQueue(document, text);
    } catch (const QueueFault& e) {
        throw PelloraError(kErrorQueueUnreadable, ServerSource("Utilities", "QueuedRequestGuids"), e.what());
    }
    for (pugi::xml_node batch : root.children("batch"))
        for (pugi::xml_node task : batch.children("task"))
            for (pugi::xml_node unit : task.children("unit")) guids.insert(unit.attribute("guid").value());
    return guids;
}

}  // namespace pellora
