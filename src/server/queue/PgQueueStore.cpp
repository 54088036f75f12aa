/*
 * Keeps the mail queue in PostgreSQL while handing it out as the XML elements a queue file would
 * hold. Enqueue reads the requests from disk, then merges new units into batches inside one
 * transaction. A PgQueueSession is bound to a batch by FindBatch, claims its tasks one at a time
 * under a timed lease, writes their files to a local folder and marks or removes them afterwards.
 * A LeaseKeeper thread extends those leases meanwhile. MigrateFrom moves a file queue's batches
 * into the tables.
 */
#include "server/queue/PgQueueStore.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "common/TextTools.h"
#include "server/format/NewFile.h"
#include "server/format/TempFiles.h"
#include "server/queue/PgQueueConnection.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/ScheduleTask.h"
#include "server/queue/TaskState.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace pellora {
namespace fs = std::filesystem;
namespace {

using namespace pgqueue;

// The order is a contract: it has to match PELLORA_TASK_COLUMNS, from which SetTaskAttributes
// reads by position, and the column list of the INSERT in WriteAddedUnits.
constexpr const char* kTaskAttributes[] = {"recipient", "title",  "fromaddress", "body",  "format",
                                           "copyrecipients", "blindcopyrecipients", "replyto", "exceptionmode",
                                           "sqlserver", "status", "error", "errornumber", "errordate",
                                           "attempts", "permanent", "retryat"};
constexpr int kTaskAttributeCount = static_cast<int>(std::size(kTaskAttributes));

// A macro so that it joins the neighbouring string literals into one constant statement. It
// expects the task table, or a CTE with its columns, under the alias t.
#define PELLORA_TASK_COLUMNS                                                                                   \
    "t.recipient, t.title, t.fromaddress, t.body, t.format, t.copyrecipients, t.blindcopyrecipients, t.replyto, " \
    "t.exceptionmode, t.sqlserver, t.status, t.error, t.errornumber, t.errordate, t.attempts, t.permanent, "     \
    "t.retryat"

// Task columns from `first` on become the task's attributes.
void SetTaskAttributes(pugi::xml_node task, const Result& result, int row, int first) {
    // A NULL column leaves the attribute out instead of making it empty, the reverse of
    // AttributeOrNull, so a task read and written back keeps its missing attributes missing.
    for (int i = 0; i < kTaskAttributeCount; ++i)
        if (!IsNull(result, row, first + i))
            task.append_attribute(kTaskAttributes[i]) = Text(result, row, first + i).c_str();
}

// Expects guid, subject and date in three neighbouring columns starting at `first`: column 1 in
// RenderBatches, where column 0 is the task's id, and column 18 in ClaimNext, after the id and 17
// task columns.
void AppendUnitElement(pugi::xml_node task, const Result& units, int row, int first) {
    pugi::xml_node unit = task.append_child("unit");
    const char* names[] = {"guid", "subject", "date"};
    for (int i = 0; i < 3; ++i)
        if (!IsNull(units, row, first + i)) unit.append_attribute(names[i]) = Text(units, row, first + i).c_str();
}

// Column 0 holds the row's id, which stays out of the XML, so the attributes start at column 1.
pugi::xml_node AppendBatchElement(pugi::xml_node root, const Result& batches, int row) {
    pugi::xml_node batch = root.append_child("batch");
    const char* names[] = {"runat", "runatdate", "error", "errordate"};
    for (int i = 0; i < 4; ++i)
        if (!IsNull(batches, row, 1 + i)) batch.append_attribute(names[i]) = Text(batches, row, 1 + i).c_str();
    return batch;
}

// The batches (all, or the one with `batchId`) as queue-file elements under
// `root`, read in one snapshot. `taskIds` learns each task's row.
void RenderBatches(Connection& connection, pugi::xml_node root, std::optional<std::int64_t> batchId,
                   std::map<const void*, std::int64_t>* taskIds = nullptr) {
    // The isolation level can only be set inside a transaction and before its first query. With it
    // the three queries see the same state, even while other daemons commit tasks or deletions
    // between them.
    Transaction transaction(connection);
    connection.Run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    // NULL switches the filter off in all three statements, so the same SQL serves one batch or
    // the whole queue.
    const Param id = batchId ? Param(*batchId) : Param(std::nullopt);
    const Result batches = connection.Run(
        "SELECT id, runat, runatdate, error, errordate FROM pellora_queue.batch "
        "WHERE $1::bigint IS NULL OR id = $1::bigint ORDER BY id",
        {id});
    const Result tasks = connection.Run(
        "SELECT t.id, t.batch_id, " PELLORA_TASK_COLUMNS " FROM pellora_queue.task t "
        "WHERE $1::bigint IS NULL OR t.batch_id = $1::bigint ORDER BY t.id",
        {id});
    // The fifth column adds up the details and file contents of the unit's request: details of
    // 2000 bytes with files of 30000 and 500 give 32500. It is NULL when the request has no row,
    // and the unit then gets no bytes attribute.
    const Result units = connection.Run(
        "SELECT u.task_id, u.guid, u.subject, u.date, (SELECT octet_length(r.details) + COALESCE((SELECT "
        "sum(octet_length(f.content)) FROM pellora_queue.request_file f WHERE f.guid = r.guid), 0) FROM "
        "pellora_queue.request r WHERE r.guid = u.guid) FROM pellora_queue.unit u JOIN pellora_queue.task t "
        "ON t.id = u.task_id WHERE $1::bigint IS NULL OR t.batch_id = $1::bigint ORDER BY u.id",
        {id});
    // The results are already in this process's memory, so the transaction can end before the tree
    // is built.
    transaction.Commit();
    // Rows are joined to their parents here by id. Since the queries are ordered by id, elements
    // appear in the order in which their rows were numbered.
    std::map<std::int64_t, pugi::xml_node> batchNodes;
    for (int row = 0; row < Rows(batches); ++row) batchNodes[Number(batches, row, 0)] = AppendBatchElement(root, batches, row);
    std::map<std::int64_t, pugi::xml_node> taskNodes;
    for (int row = 0; row < Rows(tasks); ++row) {
        const auto batch = batchNodes.find(Number(tasks, row, 1));
        if (batch == batchNodes.end()) continue;
        pugi::xml_node task = batch->second.append_child("task");
        SetTaskAttributes(task, tasks, row, 2);
        taskNodes[Number(tasks, row, 0)] = task;
        // The key is the node's address inside its document, so an entry is good only as long as
        // that document lives.
        if (taskIds) (*taskIds)[task.internal_object()] = Number(tasks, row, 0);
    }
    for (int row = 0; row < Rows(units); ++row) {
        const auto task = taskNodes.find(Number(units, row, 0));
        if (task == taskNodes.end()) continue;
        AppendUnitElement(task->second, units, row, 1);
        // What the unit's request keeps in the store, for queue show.
        if (!IsNull(units, row, 4)) task->second.last_child().append_attribute("bytes") = Text(units, row, 4).c_str();
    }
}

// The three words are those the task table's CHECK constraint admits; a new state needs a change
// in both places.
const char* StateName(TaskState state) {
    switch (state) {
        case TaskState::Sent: return "sent";
        case TaskState::Failed: return "failed";
        case TaskState::Waiting: break;
    }
    return "waiting";
}

// A text array literal for one parameter: each element quoted.
std::string ArrayLiteral(const std::vector<std::string>& items) {
    // Quoting each element keeps commas, braces and the word NULL literal; quotes and backslashes
    // get a backslash in front. The items a and b"c become {"a","b\"c"}. A length above 1 means
    // that an element already follows the opening brace.
    std::string literal = "{";
    for (const std::string& item : items) {
        if (literal.size() > 1) literal += ',';
        literal += '"';
        for (const char c : item) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

// Removes the requests of `guids` that no unit names any more.
void RemoveOrphanRequests(Connection& connection, const std::vector<std::string>& guids) {
    // Call this after the units are deleted and in the same transaction, since the statement
    // checks which units remain. A request still named by a unit of another task or batch
    // survives; the file rows of a removed one go by cascade.
    if (guids.empty()) return;
    connection.Run(
        "DELETE FROM pellora_queue.request r WHERE r.guid = ANY($1::text[]) AND NOT EXISTS "
        "(SELECT 1 FROM pellora_queue.unit u WHERE u.guid = r.guid)",
        {ArrayLiteral(guids)});
}

// Has to run before the batch is deleted: the cascade removes the units, and with them the only
// record of which requests the batch used.
std::vector<std::string> GuidsOfBatch(Connection& connection, std::int64_t batchId) {
    const Result result = connection.Run(
        "SELECT DISTINCT u.guid FROM pellora_queue.unit u JOIN pellora_queue.task t ON t.id = u.task_id "
        "WHERE t.batch_id = $1::bigint",
        {batchId});
    std::vector<std::string> guids;
    for (int row = 0; row < Rows(result); ++row) guids.push_back(Text(result, row, 0));
    return guids;
}

// The GUID makes the name differ between sessions of one process too, so a session cannot mistake
// another's lease for its own.
std::string OwnerName() {
    // Zero-filled, and gethostname is given one byte less than the size, so the text is terminated
    // even when a long name is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + "/" + std::to_string(::getpid()) + "/" + GenerateGUID();
}

// The entries of a ";"-joined list of files that name something.
std::vector<std::string> FileEntries(const std::string& list) {
    std::vector<std::string> entries;
    for (const std::string& entry : SplitText(list, ";"))
        if (!IsBlankText(entry)) entries.push_back(entry);
    return entries;
}

std::string ReadBytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw LastSystemError();
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        // A signal can interrupt the read before any data arrives; that is not a failure, so the
        // read is repeated.
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative count an error; both close the descriptor
        // before leaving.
        if (got <= 0) {
            ::close(fd);
            if (got < 0) throw LastSystemError();
            return bytes;
        }
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

// A queued request as the store keeps it: its message details file and the
// files it names, each under the path the details give.
struct StoredRequest {
    std::string Guid;
    std::string Details;
    // The path is kept exactly as the details write it, because PointedAt later looks entries up
    // by that text.
    std::vector<std::pair<std::string, std::string>> Files;  // path, bytes
    std::vector<std::string> Images;                          // in Temp/Images, removed with the folder
};

// A total equal to the limit passes; only a larger one raises.
void CheckRequestSize(std::uint64_t total, std::uint64_t limit) {
    if (total > limit)
        throw PelloraError(kErrorQueuedTooLarge, StoreSource("Enqueue"),
                           "The queued mail, details and files, is larger than the shared queue's limit of " +
                               std::to_string(limit) +
                               " bytes (setting QueueStoreMaxBytes of [ADMIN:Pellora]); the mail was not queued.");
}

// Loads one request completely into memory, so that it can be stored later without touching the
// disk. A missing message file raises, whereas a listed file that is missing is passed over.
StoredRequest ReadRequest(const InstallFolder& home, const std::string& guid, std::uint64_t limit) {
    StoredRequest request;
    request.Guid = guid;
    const fs::path file = RequestFolder(home, guid, StoreSource("Enqueue")) / "message.xml";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw PelloraError(kErrorDetailsMissing, StoreSource("Enqueue"), "Cannot find file " + file.string());
    // The raw bytes are what gets stored; the parsed document below serves only to find the listed
    // files.
    request.Details = ReadBytes(file);
    pugi::xml_document document;
    document.load_buffer(request.Details.data(), request.Details.size());
    const pugi::xml_node details = document.child("message").child("details");
    std::uint64_t total = request.Details.size();
    // Spans both lists, so a path named as attachment and as inline image is stored and counted
    // once.
    std::set<std::string> seen;
    request.Images = FileEntries(Attribute(details, "inlineimages"));
    for (const char* list : {"attachments", "inlineimages"})
        for (const std::string& path : FileEntries(Attribute(details, list))) {
            // A file gone already fails its digest at delivery, as with the file store.
            if (!seen.insert(path).second || !fs::is_regular_file(path, ec)) continue;
            std::string bytes = ReadBytes(path);
            total += bytes.size();
            // Checked after each file, so reading stops at the first one that goes over. With a
            // limit of 1000 and details of 400, a file of 500 brings 900 and passes; a further one
            // of 200 brings 1100 and raises.
            CheckRequestSize(total, limit);
            request.Files.emplace_back(path, std::move(bytes));
        }
    // Covers a request without files, whose details alone may exceed the limit.
    CheckRequestSize(total, limit);
    return request;
}

// Needs an open transaction of the caller: the request row and its files must appear together,
// because a later call takes an existing row as proof that the files are stored too.
void StoreRequest(Connection& connection, const StoredRequest& request) {
    const Result inserted = connection.Run(
        "INSERT INTO pellora_queue.request (guid, details) VALUES ($1, $2) ON CONFLICT (guid) DO NOTHING",
        {request.Guid, Param::Bytes(request.Details)});
    if (!Changed(inserted)) return;  // queued before: its files are there
    // Counts from 0 in list order; FetchRequests reads the files back in this order.
    std::int64_t position = 0;
    for (const auto& [path, bytes] : request.Files)
        connection.Run(
            "INSERT INTO pellora_queue.request_file (guid, position, path, content) VALUES ($1, $2::integer, $3, $4)",
            {request.Guid, position++, path, Param::Bytes(bytes)});
}

// The attributes written back to a task that already exists, in the order of $2 to $7 in the
// UPDATE. Recipient, title and delivery results are not among them, so joining a unit leaves those
// columns as they are.
constexpr const char* kUpdatableTaskAttributes[] = {"format",  "copyrecipients", "blindcopyrecipients",
                                                    "replyto", "exceptionmode",  "sqlserver"};

// Writes the batches, tasks and units of `root` built by AddUnits: tasks
// in `ids` exist and get their changed attributes, the others are new; every
// unit is new.
void WriteAddedUnits(Connection& connection, const pugi::xml_node& root,
                     const std::map<std::string, std::int64_t>& batchIds,
                     const std::map<const void*, std::int64_t>& ids) {
    for (const pugi::xml_node batch : root.children("batch")) {
        // The map must hold every batch under `root`; at() throws for a missing one, which ends
        // the caller's transaction without a commit.
        const std::int64_t batchId = batchIds.at(Attribute(batch, "runat"));
        for (const pugi::xml_node task : batch.children("task")) {
            // LoadOpenTasks creates its elements without units, so a unit child can only come from
            // what was added since.
            if (!task.child("unit")) continue;  // loaded, nothing added
            std::int64_t taskId = 0;
            // Found by node address, so `ids` must have been filled from this very document. An
            // empty map makes every task a new row, which is how MigrateFrom uses it.
            const auto known = ids.find(task.internal_object());
            if (known != ids.end()) {
                taskId = known->second;
                std::vector<Param> params{taskId};
                for (const char* name : kUpdatableTaskAttributes) params.push_back(AttributeOrNull(task, name));
                connection.Run(
                    "UPDATE pellora_queue.task SET format = $2, copyrecipients = $3, blindcopyrecipients = $4, "
                    "replyto = $5, exceptionmode = $6, sqlserver = $7 WHERE id = $1::bigint",
                    params);
            } else {
                // The batch is $1, the 17 attributes follow as $2 to $18, and the state is $19.
                // Adding an attribute shifts the state's number.
                std::vector<Param> params{batchId};
                for (const char* name : kTaskAttributes) params.push_back(AttributeOrNull(task, name));
                // The state column is derived from the task's attributes, so a migrated task that
                // was sent or failed arrives in that state.
                params.push_back(StateName(StateOf(task)));
                const Result added = connection.Run(
                    "INSERT INTO pellora_queue.task (batch_id, recipient, title, fromaddress, body, format, "
                    "copyrecipients, blindcopyrecipients, replyto, exceptionmode, sqlserver, status, error, "
                    "errornumber, errordate, attempts, permanent, retryat, state) VALUES ($1::bigint, $2, $3, $4, "
                    "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) RETURNING id",
                    params);
                taskId = Number(added, 0, 0);
            }
            for (const pugi::xml_node unit : task.children("unit"))
                connection.Run(
                    "INSERT INTO pellora_queue.unit (task_id, guid, subject, date) VALUES ($1::bigint, $2, $3, $4)",
                    {taskId, AttributeOrNull(unit, "guid"), AttributeOrNull(unit, "subject"),
                     AttributeOrNull(unit, "date")});
        }
    }
}

// The batch row of `runat`, made when missing, and locked for this
// transaction: queueing into one batch goes one request at a time.
std::int64_t LockBatch(Connection& connection, const std::string& runat, const std::string& runatdate,
                       const Param& error, const Param& errordate) {
    // The update changes nothing, but it is needed: with DO NOTHING an existing row would be
    // neither locked nor returned by RETURNING. An existing batch keeps its own runatdate, error
    // and errordate.
    const Result result = connection.Run(
        "INSERT INTO pellora_queue.batch (runat, runatdate, error, errordate) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (runat) DO UPDATE SET runat = EXCLUDED.runat RETURNING id",
        {runat, runatdate, error, errordate});
    return Number(result, 0, 0);
}

// The tasks of the batch that a new unit may join: not sent, and held by no
// delivery, which would not see the unit.
void LoadOpenTasks(Connection& connection, pugi::xml_node batch, std::int64_t batchId,
                   std::map<const void*, std::int64_t>& ids) {
    // FOR UPDATE holds the rows until the caller commits, and ClaimNext skips locked rows, so no
    // delivery takes a task while units are being added to it. A lease that ran out without being
    // cleared is still not NULL and keeps its task out of this list.
    const Result tasks = connection.Run(
        "SELECT t.id, " PELLORA_TASK_COLUMNS " FROM pellora_queue.task t WHERE t.batch_id = $1::bigint "
        "AND t.state <> 'sent' AND t.lease_until IS NULL ORDER BY t.id FOR UPDATE",
        {batchId});
    for (int row = 0; row < Rows(tasks); ++row) {
        pugi::xml_node task = batch.append_child("task");
        SetTaskAttributes(task, tasks, row, 1);
        ids[task.internal_object()] = Number(tasks, row, 0);
    }
}

// Does the whole change in one transaction: requests, batch locks, the merge in XML by AddUnits,
// and the rows that result from it. If any step throws, the transaction rolls back and nothing is
// queued.
void Enqueued(Connection& connection, const std::vector<QueuedUnit>& units, const std::vector<StoredRequest>& requests,
              const BatchStarter& startBatch, LocalTime now) {
    Transaction transaction(connection);
    for (const StoredRequest& request : requests) StoreRequest(connection, request);
    // Batches in the order of their IDs, so two requests never wait on each other.
    std::map<std::string, const BatchRun*> runs;
    // Units that share a run ID lead to one batch, and the first of them supplies its run time.
    // The pointers refer into `units`, which outlives the map.
    for (const QueuedUnit& unit : units) runs.emplace(unit.Run.Id(), &unit.Run);
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("queue");
    std::map<std::string, std::int64_t> batchIds;
    std::map<const void*, std::int64_t> ids;
    for (const auto& [id, run] : runs) {
        // A run without a time is stored under the zero date-time, because runatdate may not be
        // NULL.
        const std::int64_t batchId =
            LockBatch(connection, id, GeneralDateTime(run->RunTime.value_or(ZeroDateTime())), std::nullopt, std::nullopt);
        batchIds[id] = batchId;
        pugi::xml_node batch = root.append_child("batch");
        batch.append_attribute("runat") = id.c_str();
        LoadOpenTasks(connection, batch, batchId, ids);
    }
    // Works on the tree alone. The batches are already in it with the tasks that may be joined,
    // and WriteAddedUnits afterwards tells new from known tasks through `ids`.
    AddUnits(root, units, startBatch, now);
    WriteAddedUnits(connection, root, batchIds, ids);
    transaction.Commit();
}

// Where a claimed task's files are written for its digest: a folder of its
// own under Temp, named like a request's, so that a daemon killed while
// sending leaves a folder the next start sweeps.
class ClaimFolder {
public:
    // Keeps a reference, so the InstallFolder has to outlive this object.
    explicit ClaimFolder(const InstallFolder& home) : home_(home) {}
    ~ClaimFolder() { Remove(); }
    ClaimFolder(const ClaimFolder&) = delete;
    ClaimFolder& operator=(const ClaimFolder&) = delete;

    // Writes the file under its own name and returns its path here.
    std::string Write(const std::string& originalPath, const std::string& bytes) {
        // The folder is made with the first file, so a session whose tasks have no files leaves
        // nothing on disk.
        if (folder_.empty()) {
            folder_ = RequestFolder(home_, GenerateGUID(), StoreSource("Claim"));
            EnsureFolder(folder_.parent_path());
            EnsureFolder(folder_);
        }
        // A numbered subfolder per file keeps equal names apart: /a/x.pdf and /b/x.pdf become
        // 1/x.pdf and 2/x.pdf, and both keep the name x.pdf.
        const fs::path place = folder_ / std::to_string(++count_);
        EnsureFolder(place);
        std::string name = fs::path(originalPath).filename().string();
        // These names would point at a folder instead of a file inside it.
        if (name.empty() || name == "." || name == "..") name = "file";
        const fs::path file = place / name;
        NewFile out(file);
        out.Write(bytes);
        out.Commit();
        return file.string();
    }

    // Runs in destructors, so errors are swallowed. Clearing the path makes a second call do
    // nothing and lets a later Write start a new folder.
    void Remove() noexcept {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }

private:
    const InstallFolder& home_;
    fs::path folder_;
    int count_ = 0;
};

// The details of one request as the digest reads them, with its files
// written here and the details pointing at them.
struct ClaimedRequest {
    // The XML text with file paths already rewritten to the copies in the ClaimFolder; valid only
    // while that folder exists.
    std::string Details;
};

// Renews the leases of the tasks a session holds, every third of the lease,
// on a connection of its own, so a digest that takes longer than the lease
// (a slow server, a long time-out) is never claimed by a second daemon while
// it is still being sent. A lease already run out is not revived: another
// daemon may hold the task by then.
class LeaseKeeper {
public:
    LeaseKeeper(std::string conninfo, std::string owner, std::chrono::seconds lease)
        : conninfo_(std::move(conninfo)), owner_(std::move(owner)), lease_(lease) {}
    ~LeaseKeeper() { Stop(); }
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    // Call it from the session's own thread: the mutex guards the set, not the thread object. The
    // first task starts the renewing thread, so a session that claims nothing never has one.
    void Hold(std::int64_t task) {
        {
            const std::lock_guard lock(mutex_);
            held_.insert(task);
        }
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    void Release(std::int64_t task) {
        const std::lock_guard lock(mutex_);
        held_.erase(task);
    }
    // Returns a copy, so the caller can walk it and call Release meanwhile.
    std::set<std::int64_t> Held() const {
        const std::lock_guard lock(mutex_);
        return held_;
    }
    // Returns once the thread has ended, so no renewal is under way afterwards. A repeated call
    // finds nothing to join and does nothing.
    void Stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }

private:
    void Run(const std::stop_token& stop) {
        // Opened at the first renewal, so work finished within a third of the lease never costs a
        // second connection.
        std::optional<Connection> connection;
        // Held except during the wait and the database call, so `held_` does not change while the
        // ID list is built.
        std::unique_lock lock(mutex_);
        while (true) {
            // Returns at the interval's end, or at once when asked to stop.
            wake_.wait_for(lock, stop, lease_ / 3, [] { return false; });
            if (stop.stop_requested()) return;
            if (held_.empty()) continue;
            std::string ids;
            for (const std::int64_t id : held_) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            // Without this, Hold and Release would block for as long as the server takes to
            // answer.
            lock.unlock();
            try {
                if (!connection) connection.emplace(conninfo_);
                // A task may be marked after its ID was copied. SaveTask and ReleaseClaims set
                // lease_until to NULL, which fails the comparison with now(), so a late renewal
                // cannot lease it again.
                connection->Run(
                    "UPDATE pellora_queue.task SET lease_until = now() + make_interval(secs => $3::integer) "
                    "WHERE id = ANY($1::bigint[]) AND lease_owner = $2 AND lease_until > now() AND state <> 'sent'",
                    {"{" + ids + "}", owner_, static_cast<std::int64_t>(lease_.count())});
            } catch (const std::exception&) {
                connection.reset();  // tried again next time; the lease still holds until then
            }
            lock.lock();
        }
    }

    const std::string conninfo_;
    const std::string owner_;
    // Renewal comes at a third of this. With a lease of 90 seconds, a failed attempt at about 30
    // leaves room for another at about 60 before the lease runs out.
    const std::chrono::seconds lease_;
    mutable std::mutex mutex_;
    // The _any variant is needed because it alone has waits that take a stop token.
    std::condition_variable_any wake_;
    std::set<std::int64_t> held_;
    std::jthread thread_;
};

// One delivery run over one batch. FindBatch has to come first, since it sets the batch that the
// claims, saves and removals work on. Elements passed back in must be ones this session handed
// out: their node addresses lead to the table rows.
class PgQueueSession : public QueueSession {
public:
    PgQueueSession(PgQueueStore& store, std::string& step)
        : store_(store), connection_(store.Conninfo()), owner_(OwnerName()), files_(store.Home()),
          leases_(store.Conninfo(), owner_, store.Limits().Lease) {
        // Set after the members are built, so a failure to connect leaves the caller's step as it
        // was.
        step = "GetHandle";
        EnsureSchema(connection_, store.Conninfo());
    }

    ~PgQueueSession() override {
        // The keeper stops before the claims are given back, so its thread no longer works on the
        // tasks being freed.
        leases_.Stop();
        ReleaseClaims();
    }

    pugi::xml_node FindBatch(const std::string& id) override {
        const Result found = connection_.Run("SELECT id FROM pellora_queue.batch WHERE runat = $1", {id});
        if (Rows(found) == 0)
            throw PelloraError(kErrorNoSuchBatch, ServerSource("Queue", "GetBatch"),
                               "Queue file does not have a batch with ID " + id);
        batchId_ = Number(found, 0, 0);
        runat_ = id;
        return Refresh();
    }

    pugi::xml_node Refresh() override {
        // Each call builds a new document and keeps the older ones. Freeing them would invalidate
        // elements the caller still holds, and a reused address could make ids_ name the wrong
        // row.
        auto& document = *views_.emplace_back(std::make_unique<pugi::xml_document>());
        pugi::xml_node root = document.append_child("queue");
        RenderBatches(connection_, root, batchId_, &ids_);
        pugi::xml_node batch = root.child("batch");
        if (!batch) {  // gone meanwhile (cleared, or finished by another daemon): empty, nothing to send
            batch = root.append_child("batch");
            batch.append_attribute("runat") = runat_.c_str();
        }
        return batch;
    }

    // Takes the next task by id that is not sent and has no running lease, or returns an empty
    // node when there is none. The claim is a single statement that commits by itself, so no
    // transaction stays open while mail is sent. SKIP LOCKED lets several daemons work on one
    // batch, each getting a different task instead of waiting.
    pugi::xml_node ClaimNext(bool failedOnly) override {
        // The claim and the task's units in one round trip; the units of a
        // held task cannot change, since queueing leaves held tasks alone.
        const Result claimed = connection_.Run(
            "WITH claimed AS (UPDATE pellora_queue.task t SET lease_owner = $2, lease_until = now() + "
            "make_interval(secs => $3::integer) WHERE t.id = (SELECT id FROM pellora_queue.task WHERE batch_id = "
            "$1::bigint AND id > $4::bigint AND state <> 'sent' AND ($5::boolean IS FALSE OR state = 'failed') AND "
            "(lease_until IS NULL OR lease_until < now()) ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING t.*) "
            "SELECT t.id, " PELLORA_TASK_COLUMNS ", u.guid, u.subject, u.date FROM claimed t LEFT JOIN "
            "pellora_queue.unit u ON u.task_id = t.id ORDER BY u.id",
            {batchId_, owner_, static_cast<std::int64_t>(store_.Limits().Lease.count()), lastClaimed_,
             failedOnly ? "true" : "false"});
        if (Rows(claimed) == 0) return {};
        // The join repeats the task's columns on each row, so row 0 is enough for them.
        const std::int64_t taskId = Number(claimed, 0, 0);
        // Later calls look only at higher ids, so this session meets a task at most once, and one
        // that fails again does not keep the caller's loop going.
        lastClaimed_ = taskId;
        // Held before anything is fetched, so if FetchRequests throws, ReleaseClaims still finds
        // the task and frees it.
        leases_.Hold(taskId);
        auto& document = *views_.emplace_back(std::make_unique<pugi::xml_document>());
        pugi::xml_node batch = document.append_child("queue").append_child("batch");
        batch.append_attribute("runat") = runat_.c_str();
        pugi::xml_node task = batch.append_child("task");
        SetTaskAttributes(task, claimed, 0, 1);
        ids_[task.internal_object()] = taskId;
        const int unitColumn = 1 + kTaskAttributeCount;
        // The LEFT JOIN returns one row with NULL unit columns for a task that has no units; that
        // row must not become a unit element.
        for (int row = 0; row < Rows(claimed); ++row)
            if (!IsNull(claimed, row, unitColumn)) AppendUnitElement(task, claimed, row, unitColumn);
        FetchRequests(task);
        return task;
    }

    // Writes the outcome from the element's attributes and ends the lease in the same statement.
    // If lease_owner is no longer this session, no row matches and that is accepted silently.
    void SaveTask(const pugi::xml_node& task) override {
        const std::int64_t taskId = IdOf(task);
        std::vector<Param> params{taskId, owner_, StateName(StateOf(task))};
        // The order has to match $4 to $10 in the statement; a missing attribute clears its
        // column.
        for (const char* name : {"status", "error", "errornumber", "errordate", "attempts", "permanent", "retryat"})
            params.push_back(AttributeOrNull(task, name));
        // Another daemon that took it over once the lease ran out marks it itself.
        connection_.Run(
            "UPDATE pellora_queue.task SET state = $3, status = $4, error = $5, errornumber = $6, errordate = $7, "
            "attempts = $8, permanent = $9, retryat = $10, lease_until = NULL WHERE id = $1::bigint AND "
            "lease_owner = $2",
            params);
        leases_.Release(taskId);
    }

    // An element without error attributes writes NULL, so saving it clears an error stored
    // earlier.
    void SaveBatch(const pugi::xml_node& batch) override {
        connection_.Run("UPDATE pellora_queue.batch SET error = $2, errordate = $3 WHERE id = $1::bigint",
                        {batchId_, AttributeOrNull(batch, "error"), AttributeOrNull(batch, "errordate")});
    }

    // Deletes the task, then the batch too if just sent tasks, or none, remain, and finally the
    // requests that no unit names any more. With task 1 sent and task 2 waiting, removing task 2
    // removes the batch as well.
    void RemoveTask(const pugi::xml_node& task) override {
        Transaction transaction(connection_);
        // Queueing locks the same row in LockBatch, so no task or unit can be added to the batch
        // between the reads and the deletions below.
        LockBatchRow();
        const Result units =
            connection_.Run("SELECT DISTINCT guid FROM pellora_queue.unit WHERE task_id = $1::bigint", {IdOf(task)});
        // Collected before the DELETE, whose cascade removes the units that hold them.
        std::vector<std::string> guids;
        for (int row = 0; row < Rows(units); ++row) guids.push_back(Text(units, row, 0));
        connection_.Run("DELETE FROM pellora_queue.task WHERE id = $1::bigint", {IdOf(task)});
        // The guids of the remaining tasks, read while their units still exist; they count only if
        // the batch goes too.
        const std::vector<std::string> batchGuids = GuidsOfBatch(connection_, batchId_);
        if (DeleteBatch(false)) guids.insert(guids.end(), batchGuids.begin(), batchGuids.end());
        RemoveOrphanRequests(connection_, guids);
        transaction.Commit();
    }

    // With `unsent` true the batch goes whatever its tasks' states; otherwise it goes only when no
    // task is left unsent. The result tells whether it was deleted.
    bool RemoveBatch(bool unsent, bool) override {
        Transaction transaction(connection_);
        LockBatchRow();
        const std::vector<std::string> guids = GuidsOfBatch(connection_, batchId_);
        const bool removed = DeleteBatch(unsent);
        if (removed) RemoveOrphanRequests(connection_, guids);
        transaction.Commit();
        return removed;
    }

    DetailsLoader Details() override {
        // Captures the session, so the loader must not be used after the session ends. It asks no
        // server: it finds just the requests that ClaimNext has fetched, and raises for others.
        // The returned node belongs to the caller's document.
        return [this](const std::string& guid, pugi::xml_document& document) {
            const auto found = requests_.find(guid);
            if (found == requests_.end())
                throw PelloraError(kErrorDetailsMissing, ServerSource("Queue", "ProcessQueue"),
                                   "Cannot find file message.xml of request " + guid + " in the queue store");
            document.load_buffer(found->second.Details.data(), found->second.Details.size(), pugi::parse_default,
                                 pugi::encoding_utf8);
            const pugi::xml_node details = document.child("message").child("details");
            if (!details)
                throw PelloraError(kErrorDetailsElementMissing, ServerSource("Queue", "ProcessQueue"),
                                   "Details element not found. Request " + guid + " in the queue store");
            return details;
        };
    }

    void SaveOnFailure(const pugi::xml_node& batch) noexcept override {
        try {
            // An id of 0 means that FindBatch has not succeeded, so there is no row to write to.
            if (batch && batchId_ != 0) SaveBatch(batch);
        } catch (const std::exception&) {
        }
        // Outside the try block, so the claims are freed even when the batch could not be saved.
        ReleaseClaims();
    }

private:
    // Throws for an element this session did not hand out.
    std::int64_t IdOf(const pugi::xml_node& task) const { return ids_.at(task.internal_object()); }

    // Useful only inside a transaction, whose end releases the lock.
    void LockBatchRow() {
        connection_.Run("SELECT id FROM pellora_queue.batch WHERE id = $1::bigint FOR UPDATE", {batchId_});
    }

    // Tasks and units go by cascade, but requests do not: the caller reads the guids first and
    // removes the orphans afterwards.
    bool DeleteBatch(bool unsent) {
        const Result deleted = connection_.Run(
            "DELETE FROM pellora_queue.batch b WHERE b.id = $1::bigint AND ($2::boolean OR NOT EXISTS (SELECT 1 "
            "FROM pellora_queue.task t WHERE t.batch_id = b.id AND t.state <> 'sent'))",
            {batchId_, unsent ? "true" : "false"});
        return Changed(deleted);
    }

    // The details and files of the task's units, the files written here
    // and the details rewritten to name them.
    void FetchRequests(const pugi::xml_node& task) {
        for (const pugi::xml_node unit : task.children("unit")) {
            const std::string guid = Attribute(unit, "guid");
            // Tasks can share a request. Its text and files are fetched once and reused, so the
            // written files have to stay until the session gives up its claims.
            if (requests_.count(guid)) continue;
            // The last argument asks for binary results, so the bytea arrives as raw bytes; the
            // text path in the next query reads the same either way.
            const Result details =
                connection_.Run("SELECT details FROM pellora_queue.request WHERE guid = $1", {guid}, true);
            if (Rows(details) == 0) continue;  // the digest reports it missing
            const Result files = connection_.Run(
                "SELECT path, content FROM pellora_queue.request_file WHERE guid = $1 ORDER BY position", {guid}, true);
            // Maps the path as the details give it to the path of the copy written here.
            std::map<std::string, std::string> local;
            for (int row = 0; row < Rows(files); ++row)
                local[Bytes(files, row, 0)] = files_.Write(Bytes(files, row, 0), Bytes(files, row, 1));
            requests_[guid].Details = PointedAt(Bytes(details, 0, 0), local);
        }
    }

    // The details text with each stored file's path replaced by its copy here.
    static std::string PointedAt(const std::string& text, const std::map<std::string, std::string>& local) {
        pugi::xml_document document;
        // Text that does not parse is passed on unchanged.
        if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return text;
        pugi::xml_node details = document.child("message").child("details");
        for (const char* list : {"attachments", "inlineimages"}) {
            std::vector<std::string> entries;
            for (const std::string& entry : SplitText(Attribute(details, list), ";")) {
                // An entry without a stored copy keeps its old path. If only /srv/a.pdf was
                // stored, the list /srv/a.pdf;/srv/b.pdf gets the copy's path for the first entry
                // and keeps the second.
                const auto found = local.find(entry);
                entries.push_back(found == local.end() ? entry : found->second);
            }
            // A list the details do not have is not added as an empty attribute.
            if (details.attribute(list)) SetAttribute(details, list, JoinText(entries, ";"));
        }
        return QueueText(document);
    }

    // Tasks this session took and did not mark: free for the next run now.
    void ReleaseClaims() noexcept {
        // The copies go first, so the rewritten details in requests_ point at nothing from here
        // on.
        files_.Remove();
        const std::set<std::int64_t> held = leases_.Held();
        // Dropped from the keeper before the rows are updated, so its next round no longer lists
        // them.
        for (const std::int64_t id : held) leases_.Release(id);
        try {
            // The owner check leaves alone a task that another daemon took over after the lease
            // ran out.
            for (const std::int64_t id : held)
                connection_.Run(
                    "UPDATE pellora_queue.task SET lease_until = NULL WHERE id = $1::bigint AND lease_owner = $2 "
                    "AND state <> 'sent'",
                    {id, owner_});
        } catch (const std::exception&) {
            // The lease runs out by itself.
        }
    }

    // Held by reference: the store has to outlive its sessions.
    PgQueueStore& store_;
    Connection connection_;
    std::string owner_;
    // 0 until FindBatch succeeds.
    std::int64_t batchId_ = 0;
    std::string runat_;
    // The highest task id claimed so far; ClaimNext continues after it.
    std::int64_t lastClaimed_ = 0;
    std::vector<std::unique_ptr<pugi::xml_document>> views_;  // every element handed out stays valid
    // From a node's address in one of views_ to its task row. One row may have several entries,
    // one for each view it was rendered into.
    std::map<const void*, std::int64_t> ids_;
    // Fetched requests by guid, filled in ClaimNext and read by the loader from Details.
    std::map<std::string, ClaimedRequest> requests_;
    ClaimFolder files_;
    LeaseKeeper leases_;
};

}  // namespace

// Judges the address without connecting. It raises when the client library does not load, when
// libpq cannot parse the text, or when the text itself holds a password.
void CheckQueueStoreAddress(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = nullptr;
    try {
        options = Pq().PQconninfoParse(conninfo.c_str(), &error);
    } catch (const std::exception& e) {
        Fail("Connect", std::string("The PostgreSQL client library cannot be loaded: ") + e.what());
    }
    if (!options) {
        // Copied before the message is freed. libpq allocated that memory, so it has to go back
        // through PQfreemem.
        std::string why = error ? error : "out of memory";
        if (error) Pq().PQfreemem(error);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        Fail("Connect", "Setting QueueStore of [ADMIN:Pellora] is not a PostgreSQL address libpq can read: " + why);
    }
    bool password = false;
    // The array ends at a null keyword. Parsing fills in no defaults, so a password from the
    // environment or a password file does not show up here; an empty one does not count.
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (std::string_view(option->keyword) == "password" && option->val && *option->val) password = true;
    // Freed before the check below, because Fail throws and would skip it.
    Pq().PQconninfoFree(options);
    if (password)
        Fail("Connect",
             "Setting QueueStore of [ADMIN:Pellora] holds a password; it must not be kept in the settings file "
             "in the clear: put it in a libpq password file (passfile, or ~/.pgpass of the daemon's user).");
}

PgQueueStore::PgQueueStore(InstallFolder home, std::string conninfo, SharedQueueLimits limits)
    : home_(std::move(home)), conninfo_(std::move(conninfo)), limits_(limits) {}

void PgQueueStore::Enqueue(const std::vector<QueuedUnit>& units, const BatchStarter& startBatch,
                           const LocalClock& clock) {
    try {
        // Read before connecting: no transaction waits on the disk.
        std::vector<StoredRequest> requests;
        // A request named by several units is read and stored once.
        std::set<std::string> guids;
        for (const QueuedUnit& unit : units)
            if (guids.insert(unit.Guid).second)
                requests.push_back(ReadRequest(home_, unit.Guid, limits_.MaxRequestBytes));
        Connection connection(conninfo_);
        EnsureSchema(connection, conninfo_);
        // The clock is read here, after the files are loaded and the tables are ready, not when
        // the call began.
        Enqueued(connection, units, requests, startBatch, clock());
    } catch (const PelloraError&) {
        // These carry their own number and source, so they pass unchanged; other exceptions are
        // wrapped as a scheduling error below.
        throw;
    } catch (const std::exception& e) {
        throw PelloraError(kErrorScheduleTask, ServerSource("Utilities", "ScheduleTask"), e.what());
    }
}

// The session refers back to this store, which must therefore live longer than the returned
// object.
std::unique_ptr<QueueSession> PgQueueStore::Open(std::string& step) {
    return std::make_unique<PgQueueSession>(*this, step);
}

// Renders the whole queue from one consistent view, with the extra bytes attribute on units whose
// request is stored.
std::string PgQueueStore::Snapshot() {
    Connection connection(conninfo_);
    EnsureSchema(connection, conninfo_);
    pugi::xml_document document;
    RenderBatches(connection, document.append_child("queue"), std::nullopt);
    return QueueText(document);
}

// Moves all batches or none into the tables: the requests are read first, then everything is
// inserted in one transaction, and the file is emptied after the commit. Returns the number of
// batches moved.
std::size_t PgQueueStore::MigrateFrom(FileQueueStore& file) {
    // The handle lives to the end of the method, spanning the read of the file and its
    // replacement.
    const std::unique_ptr<QueueHandle> handle = file.Lock();
    pugi::xml_document document;
    pugi::xml_node root;
    try {
        root = ParseQueue(document, handle->Read());
    } catch (const QueueFault& e) {
        throw PelloraError(kErrorQueueUnreadable, StoreSource("Migrate"), e.what());
    }
    // All requests are loaded before connecting, so a missing message file or one over the size
    // limit stops the move before the store is touched.
    std::vector<StoredRequest> requests;
    std::set<std::string> guids;
    for (const pugi::xml_node batch : root.children("batch"))
        for (const pugi::xml_node task : batch.children("task"))
            for (const pugi::xml_node unit : task.children("unit"))
                if (guids.insert(Attribute(unit, "guid")).second)
                    requests.push_back(ReadRequest(home_, Attribute(unit, "guid"), limits_.MaxRequestBytes));
    Connection connection(conninfo_);
    EnsureSchema(connection, conninfo_);
    std::size_t moved = 0;
    {
        Transaction transaction(connection);
        for (const StoredRequest& request : requests) StoreRequest(connection, request);
        for (const pugi::xml_node batch : root.children("batch")) {
            const std::string runat = Attribute(batch, "runat");
            // LockBatch would quietly join an existing batch, so the clash has to be found first.
            // Fail then leaves the transaction uncommitted, which also undoes the batches inserted
            // before this one.
            const Result exists = connection.Run("SELECT 1 FROM pellora_queue.batch WHERE runat = $1", {runat});
            if (Rows(exists) > 0)
                Fail("Migrate", "The queue store has a batch " + runat +
                                    " already; nothing was moved. Deliver or clear one of the two first.");
            const std::int64_t batchId = LockBatch(connection, runat, Attribute(batch, "runatdate"),
                                                   AttributeOrNull(batch, "error"), AttributeOrNull(batch, "errordate"));
            // Every task is new to the store: written as the file has it, states included.
            pugi::xml_document one;
            // Each batch is copied into a document of its own, because WriteAddedUnits walks all
            // batches under its root and needs an id for each.
            pugi::xml_node copyRoot = one.append_child("queue");
            copyRoot.append_copy(batch);
            WriteAddedUnits(connection, copyRoot, {{runat, batchId}}, {});
            ++moved;
        }
        transaction.Commit();
    }
    // Only now: a failure above left the file as it was.
    pugi::xml_node child = root.first_child();
    while (child) {
        // Fetched before the removal, which destroys the child and its link to the next one.
        const pugi::xml_node next = child.next_sibling();
        root.remove_child(child);
        child = next;
    }
    // The root element stays, so the file still holds a queue, now an empty one.
    handle->Replace(QueueText(document));
    // The temporary files go last, when the store has its copies and the file no longer names the
    // requests. A failure here does not undo the move.
    for (const StoredRequest& request : requests) {
        try {
            CleanUpTempFiles(home_, request.Guid, request.Images);
        } catch (const std::exception&) {
            // Swept when the daemon starts.
        }
    }
    return moved;
}

}  // namespace pellora
