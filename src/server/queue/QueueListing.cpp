#include "server/queue/QueueListing.h"

#include "common/Error.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"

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

}  // namespace

std::size_t BatchSummary::Units() const {
    std::size_t units = 0;
    for (const TaskSummary& task : Tasks) units += task.Units;
    return units;
}

std::vector<BatchSummary> ListQueue(QueueStore& store) {
    const std::unique_ptr<QueueHandle> handle = store.Lock();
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
                             batch.attribute("errordate").value(), {}};
        summary.RunTime = ParseBatchId(summary.Id);
        for (const pugi::xml_node task : batch.children("task")) summary.Tasks.push_back(SummaryOf(task));
        batches.push_back(std::move(summary));
    }
    return batches;
}

}  // namespace pellora
