/*
 * Builds the listing summaries from a snapshot of the queue text. ListQueue and ShowBatch each
 * parse that snapshot into a document of their own, and the helpers walk its batch, task and unit
 * nodes, copying what they need into plain structs that outlive it. ListQueue stops at task level
 * with unit counts. ShowBatch also describes the units of one batch, from the snapshot or from
 * their request folders in Temp, depending on where the store keeps files. Nothing here changes
 * the queue.
 */
#include "server/queue/QueueListing.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/NextRun.h"

#include <pugixml.hpp>

namespace pellora {
namespace {

// A unit's "date", as GeneralDateTime wrote it ("12/15/2026 8:05:00 PM").
std::optional<LocalTime> QueuedAt(const pugi::xml_node& unit) {
    // Cut at the first space only: "12/15/2026 8:05:00 PM" gives "12/15/2026" and "8:05:00 PM", so
    // the space before PM stays with the time. A missing attribute reads as empty text, has no
    // space and gives nullopt.
    const std::string text = unit.attribute("date").value();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto day = TryDateText(text.substr(0, space));
    const auto time = TryTimeText(text.substr(space + 1));
    if (!day || !time) return std::nullopt;
    return LocalTime(*day) + *time;
}

// Units without a readable date are skipped rather than counted as oldest, so the result is empty
// only when no unit has one.
std::optional<LocalTime> OldestUnitOf(const pugi::xml_node& batch) {
    std::optional<LocalTime> oldest;
    for (const pugi::xml_node task : batch.children("task"))
        for (const pugi::xml_node unit : task.children("unit")) {
            const std::optional<LocalTime> queued = QueuedAt(unit);
            if (queued && (!oldest || *queued < *oldest)) oldest = queued;
        }
    return oldest;
}

TaskSummary SummaryOf(const pugi::xml_node& task) {
    TaskSummary summary;
    summary.Recipient = task.attribute("recipient").value();
    summary.Title = task.attribute("title").value();
    summary.FromAddress = task.attribute("fromaddress").value();
    summary.Format = task.attribute("format").value();
    summary.Status = task.attribute("status").value();
    summary.State = StateOf(task);
    summary.Failure = FailureOf(task);
    for ([[maybe_unused]] const pugi::xml_node unit : task.children("unit")) ++summary.Units;
    return summary;
}

// The error_code overloads keep a folder that is missing or disappears during the walk from
// raising: opening a missing folder gives 0, and an error while advancing ends the walk.
std::uintmax_t FolderBytes(const std::filesystem::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
}

UnitSummary UnitOf(const InstallFolder& home, const pugi::xml_node& unit, bool filesInTemp) {
    // Present starts as false here, against the struct's default of true, so the early return
    // below reports a unit whose details are missing.
    UnitSummary summary{unit.attribute("guid").value(), unit.attribute("date").value(), {}, 0, false};
    if (!filesInTemp) {  // the store keeps them: its snapshot says what they hold
        // The attribute's existence decides, not its value: bytes="0" still counts as present.
        summary.Present = bool(unit.attribute("bytes"));
        summary.Subject = unit.attribute("subject").value();
        summary.Bytes = unit.attribute("bytes").as_ullong();
        return summary;
    }
    std::error_code ec;
    const std::filesystem::path folder = home.Locate("Temp/" + summary.Guid);
    if (!IsGuidText(summary.Guid) || !std::filesystem::is_regular_file(folder / "message.xml", ec)) return summary;
    pugi::xml_document details;
    if (details.load_file((folder / "message.xml").c_str())) {
        // Searches the whole tree, so the details element may sit at any depth. A file that does
        // not parse, or has no such element, leaves Present false, yet the folder's size is still
        // counted below.
        const pugi::xml_node node = details.find_node(
            [](const pugi::xml_node& candidate) { return std::string_view(candidate.name()) == "details"; });
        summary.Subject = node.attribute("subject").value();
        summary.Present = bool(node);
    }
    summary.Bytes = FolderBytes(folder);
    return summary;
}

BatchSummary BatchOf(const pugi::xml_node& batch) {
    // Positional initialisation: the values must follow the field order of BatchSummary. RunTime
    // is filled afterwards from the ID and stays empty for a name such as "Weekly".
    BatchSummary summary{batch.attribute("runat").value(), std::nullopt, batch.attribute("error").value(),
                         batch.attribute("errordate").value(), {}, OldestUnitOf(batch), NextRetryOf(batch)};
    summary.RunTime = ParseBatchId(summary.Id);
    for (const pugi::xml_node task : batch.children("task")) summary.Tasks.push_back(SummaryOf(task));
    return summary;
}

// The returned node points into `document`, so the caller must keep that alive while walking.
// `procedure` only names the error's source.
pugi::xml_node ParsedQueue(pugi::xml_document& document, QueueStore& store, const char* procedure) {
    try {
        return ParseQueue(document, store.Snapshot());
    } catch (const QueueFault& e) {
        throw PelloraError(kErrorQueueUnreadable, ServerSource("Queue", procedure), e.what());
    }
}

}  // namespace

std::size_t BatchSummary::Units() const {
    std::size_t units = 0;
    for (const TaskSummary& task : Tasks) units += task.Units;
    return units;
}

std::vector<BatchSummary> ListQueue(QueueStore& store) {
    pugi::xml_document document;
    const pugi::xml_node root = ParsedQueue(document, store, "ListQueue");
    std::vector<BatchSummary> batches;
    for (const pugi::xml_node batch : root.children("batch")) batches.push_back(BatchOf(batch));
    return batches;
}

BatchSummary ShowBatch(const InstallFolder& home, QueueStore& store, const std::string& id) {
    pugi::xml_document document;
    const pugi::xml_node root = ParsedQueue(document, store, "ShowBatch");
    for (const pugi::xml_node batch : root.children("batch")) {
        if (id != std::string_view(batch.attribute("runat").value())) continue;
        BatchSummary summary = BatchOf(batch);
        // BatchOf added one summary per task element in document order, so counting the same
        // elements again pairs each with its entry in Tasks. Filtering or sorting in BatchOf would
        // break this pairing.
        std::size_t index = 0;
        for (const pugi::xml_node task : batch.children("task")) {
            for (const pugi::xml_node unit : task.children("unit"))
                summary.Tasks[index].UnitList.push_back(UnitOf(home, unit, store.KeepsFilesInTemp()));
            ++index;
        }
        return summary;
    }
    throw PelloraError(kErrorNoSuchBatch, ServerSource("Queue", "GetBatch"), "Queue file does not have a batch with ID " + id);
}

}  // namespace pellora
