/*
 * Turns the queue text into plain summaries that no longer depend on the XML. ListQueue takes the
 * store's lock, parses the text and walks batches, tasks and units in document order, writing
 * nothing back. The helpers read attributes straight from the nodes, where an absent one gives an
 * empty string, so a sparse entry is still listed.
 */
#include "server/queue/QueueListing.h"

#include "common/Error.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/NextRun.h"

#include <pugixml.hpp>

namespace pellora {
namespace {

TaskSummary SummaryOf(const pugi::xml_node& task) {
    TaskSummary summary{task.attribute("recipient").value(), task.attribute("title").value(),
                        task.attribute("fromaddress").value(), task.attribute("format").value(),
                        task.attribute("status").value(), 0};
    for ([[maybe_unused]] const pugi::xml_node unit : task.children("unit")) ++summary.Units;
    return summary;
}

// A unit's "date", as GeneralDateTime wrote it ("12/15/2026 8:05:00 PM").
std::optional<LocalTime> QueuedAt(const pugi::xml_node& unit) {
    const std::string text = unit.attribute("date").value();
    // Splits at the first space only, so AM or PM stays with the time: "12/15/2026" and "8:05:00
    // PM".
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto day = TryDateText(text.substr(0, space));
    const auto time = TryTimeText(text.substr(space + 1));
    if (!day || !time) return std::nullopt;
    return LocalTime(*day) + *time;
}

std::optional<LocalTime> OldestUnitOf(const pugi::xml_node& batch) {
    std::optional<LocalTime> oldest;
    for (const pugi::xml_node task : batch.children("task"))
        for (const pugi::xml_node unit : task.children("unit")) {
            const std::optional<LocalTime> queued = QueuedAt(unit);
            // A unit whose date is missing or unreadable is passed over, though it still counts in
            // the task's units.
            if (queued && (!oldest || *queued < *oldest)) oldest = queued;
        }
    return oldest;
}

}  // namespace

std::size_t BatchSummary::Units() const {
    std::size_t units = 0;
    for (const TaskSummary& task : Tasks) units += task.Units;
    return units;
}

std::vector<BatchSummary> ListQueue(QueueStore& store) {
    const std::unique_ptr<QueueHandle> handle = store.Lock();
    // Declared outside the try because root and the nodes under it point into this document.
    pugi::xml_document document;
    pugi::xml_node root;
    try {
        root = ParseQueue(document, handle->Read());
    } catch (const QueueFault& e) {
        throw PelloraError(kErrorQueueUnreadable, ServerSource("Queue", "ListQueue"), e.what());
    }
    std::vector<BatchSummary> batches;
    for (const pugi::xml_node batch : root.children("batch")) {
        BatchSummary summary{batch.attribute("runat").value(), std::nullopt, batch.attribute("error").value(),
                             batch.attribute("errordate").value(), {}, OldestUnitOf(batch)};
        // The run time comes from the ID alone: "2005-03-14 08-30" gives 8:30 that day, a batch
        // name gives none.
        summary.RunTime = ParseBatchId(summary.Id);
        for (const pugi::xml_node task : batch.children("task")) summary.Tasks.push_back(SummaryOf(task));
        batches.push_back(std::move(summary));
    }
    return batches;
}

}  // namespace pellora
