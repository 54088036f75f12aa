// One operation on a batch of Queue.xml: the whole file locked and parsed
// for the session, every change written back whole.
#include "server/queue/QueueStore.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "server/queue/DeliveredFiles.h"
#include "server/queue/QueueDigest.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/TaskState.h"

namespace pellora {
namespace {

class FileQueueSession : public QueueSession {
public:
    FileQueueSession(FileQueueStore& store, std::string& step) : home_(store.QueueFile().parent_path()) {
        step = "GetHandle";
        handle_ = store.Lock();
        const std::string text = handle_->Read();
        step = "LoadXML";
        try {
            root_ = ParseQueue(document_, text);
        } catch (const QueueFault& e) {
            throw PelloraError(kErrorQueueUnreadable, ServerSource("Queue", "LoadXML"), e.what());
        }
    }

    // The folders of what this session removed go once its lock is let go,
    // and on the remover's thread: neither requests queued meanwhile nor the
    // delivery's result wait for the disk. The queue file no longer names
    // them, so a process ending first leaves them to the start-up sweep.
    ~FileQueueSession() override {
        handle_.reset();
        try {
            RemoveFilesLater(home_, std::move(removedUnits_), std::move(removedImages_));
        } catch (const std::exception&) {
            // What is left is swept when the daemon starts.
        }
    }
    FileQueueSession(const FileQueueSession&) = delete;
    FileQueueSession& operator=(const FileQueueSession&) = delete;

    pugi::xml_node FindBatch(const std::string& id) override {
        for (pugi::xml_node batch : root_.children("batch"))
            if (id == Attribute(batch, "runat")) return batch_ = batch;
        throw PelloraError(kErrorNoSuchBatch, ServerSource("Queue", "GetBatch"),
                           "Queue file does not have a batch with ID " + id);
    }

    pugi::xml_node Refresh() override { return batch_; }

    pugi::xml_node ClaimNext(bool failedOnly) override {
        for (pugi::xml_node task = last_ ? last_.next_sibling("task") : batch_.child("task"); task;
             task = task.next_sibling("task")) {
            if (StateOf(task) == TaskState::Sent) continue;  // sent by an earlier run
            if (failedOnly && StateOf(task) != TaskState::Failed) continue;
            return last_ = task;
        }
        return {};
    }

    void SaveTask(const pugi::xml_node&) override { Save(); }
    void SaveBatch(const pugi::xml_node&) override { Save(); }

    void RemoveTask(const pugi::xml_node& task) override {
        std::vector<std::string> guids;
        std::vector<std::string> images;
        // Only this task's units' files, and of those only what no other unit of the queue names.
        for (const pugi::xml_node unit : task.children("unit")) guids.push_back(Attribute(unit, "guid"));
        batch_.remove_child(task);
        std::erase_if(guids, [&](const std::string& guid) {
            return root_.find_node([&](const pugi::xml_node& node) {
                return std::string_view(node.name()) == "unit" && Attribute(node, "guid") == guid;
            });
        });
        for (const std::string& guid : guids)
            for (std::string& image : UnitImages(home_, guid)) images.push_back(std::move(image));
        // With its last unsent task gone the batch is done: it goes, with every file it kept.
        if (!HasUnsentTask(batch_)) {
            BatchFiles(home_, batch_, guids, images, &unitImages_);
            root_.remove_child(batch_);
            batch_ = {};
        }
        Save();
        KeepForRemoval(std::move(guids), std::move(images));
    }

    bool RemoveBatch(bool, bool removeFiles) override {
        // The batch leaves the file before its folders go: a run killed
        // between the two leaves folders the daemon sweeps, never a batch
        // whose files are missing.
        std::vector<std::string> guids;
        std::vector<std::string> images;
        if (removeFiles) BatchFiles(home_, batch_, guids, images, &unitImages_);
        root_.remove_child(batch_);
        batch_ = {};
        Save();
        KeepForRemoval(std::move(guids), std::move(images));
        return true;
    }

    // Reads Temp/<GUID>/message.xml, keeping the unit's images for the
    // clean-up, which would otherwise read every file a second time.
    DetailsLoader Details() override {
        return [this, temp = home_.Locate("Temp")](const std::string& guid, pugi::xml_document& document) {
            const pugi::xml_node details = LoadUnitDetails(temp, guid, document);
            unitImages_[guid] = InlineImagesOf(details);
            return details;
        };
    }

    void SaveOnFailure(const pugi::xml_node&) noexcept override {
        try {
            Save();
        } catch (const std::exception&) {
        }
    }

private:
    void Save() { handle_->Replace(QueueText(document_)); }

    void KeepForRemoval(std::vector<std::string> guids, std::vector<std::string> images) {
        for (std::string& guid : guids) removedUnits_.push_back(std::move(guid));
        for (std::string& image : images) removedImages_.push_back(std::move(image));
    }

    InstallFolder home_;  // the folder of the queue file
    std::unique_ptr<QueueHandle> handle_;
    pugi::xml_document document_;
    pugi::xml_node root_;
    pugi::xml_node batch_;
    pugi::xml_node last_;  // the task claimed last
    UnitImageMap unitImages_;  // of the units whose details this session read
    std::vector<std::string> removedUnits_;   // of the tasks and batches it removed
    std::vector<std::string> removedImages_;
};

}  // namespace

std::unique_ptr<QueueSession> FileQueueStore::Open(std::string& step) {
    return std::make_unique<FileQueueSession>(*this, step);
}

}  // namespace pellora
