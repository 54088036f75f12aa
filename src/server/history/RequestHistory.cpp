/*
 * Keeps a journal of requests in an SQLite database and drops entries past a set age. Opening
 * prepares the files, creates or extends the table and compiles the statements that Append reuses;
 * Append then inserts, prunes and commits as one transaction, while Read compiles a query of its
 * own. RecordQuietly is the way in for a process that records many requests: it holds one open
 * journal behind a mutex, which the connection needs because it is opened with
 * SQLITE_OPEN_NOMUTEX. Errors are thrown as PelloraError, and RecordQuietly turns them into a
 * syslog warning.
 */
#include "server/history/RequestHistory.h"

#include "common/TextTools.h"

#include "common/Error.h"
#include "common/FileModes.h"
#include "common/Utf8Text.h"
#include "server/settings/INIFile.h"

#include <sqlite3.h>
#include <syslog.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace pellora {
namespace {

namespace fs = std::filesystem;

// A writer waits this long for the other process's write to end.
constexpr int kBusyWaitMs = 10000;

[[noreturn]] void Fail(const std::string& procedure, const std::string& description) {
    throw PelloraError(kErrorHistory, ServerSource("RequestHistory", procedure), description);
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A statement for a single use, finalized at the end of its scope; the ones kept for the life of
// the journal are Prepared instead. Bind counts parameters from 1, Text and Integer count columns
// from 0.
struct Statement {
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &handle, nullptr) != SQLITE_OK)
            Fail("Prepare", std::string("The request history cannot be used: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void Bind(int index, const std::string& text) const {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may
        // be bound.
        sqlite3_bind_text(handle, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int index, std::int64_t value) const { sqlite3_bind_int64(handle, index, value); }
    std::string Text(int column) const {
        // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
        // A NULL column gives a null pointer and is returned as an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
        return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle, column)));
    }
    std::int64_t Integer(int column) const { return sqlite3_column_int64(handle, column); }
    sqlite3_stmt* handle = nullptr;
};

// The history says which request it was, it does not keep the request: a
// text past kMaxHistoryText characters is cut at a character and marked.
std::string Capped(const std::string& text) {
    std::string_view rest = text;
    std::size_t kept = 0;
    for (std::size_t characters = 0; characters < kMaxHistoryText && kept < rest.size(); ++characters) {
        const auto character = ReadUtf8Character(rest.substr(kept));
        // A byte that starts no readable character counts as one character of one byte, so the
        // loop always moves on. For "né" it steps by 1 and then by 2, which leaves kept at 3,
        // never inside the é.
        kept += character ? character->Length : 1;
    }
    if (kept == rest.size()) return text;
    return text.substr(0, kept) + kHistoryCutMarker;
}

// SQLite opens the journal and its companions itself, following links: a
// link planted in their place is refused first, and the journal is made
// private before SQLite sees it (SQLite gives the companions its mode).
void PrepareJournalFiles(const fs::path& file) {
    MakeFolders(file.parent_path());
    // The += joins without a slash, on a copy of the path: for a journal x.db it checks x.db-wal,
    // x.db-shm and x.db-journal.
    for (const char* companion : {"-wal", "-shm", "-journal"}) RefuseLink(fs::path(file) += companion);
    const FileDescriptor made(OpenForAppend(file));
}

}  // namespace

// Blank entries, such as the one after a closing semicolon, are not counted: "x; ;y" gives 2. A
// recipient named in two lists counts twice.
int CountRecipients(std::string_view to, std::string_view copies, std::string_view blindCopies) {
    int count = 0;
    for (const std::string_view list : {to, copies, blindCopies})
        for (const std::string& entry : SplitText(list, ';'))
            if (!IsBlankText(entry)) ++count;
    return count;
}

int HistoryDays(const InstallFolder& home) {
    INIFile admin(home);
    admin.LoadAdminIni();
    const std::string text = admin.GetSetting("HistoryDays");
    if (text.empty()) return kDefaultHistoryDays;
    int days = 0;
    // The whole text must be the number: "30d" stops before the end and "+5" does not parse, so
    // both are refused. A number too large for int comes back as an error code and is refused too.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxHistoryDays)
        Fail("HistoryDays", "Parameter HistoryDays is " + text + ". It must be a whole number of days from 1 to " +
                                std::to_string(kMaxHistoryDays) + ". Section ADMIN:Pellora.");
    return days;
}

RequestHistory::RequestHistory(const InstallFolder& home, int keepDays) : keepDays_(keepDays) {
    const fs::path file = home.Locate(kHistoryFile);
    try {
        PrepareJournalFiles(file);
    } catch (const std::exception& e) {
        Fail("Open", "The request history " + file.string() + " cannot be opened: " + e.what());
    }
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and that connection
        // holds the reason. It is read before the close, which is needed here as well; a null
        // connection means there was no memory for one.
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        Fail("Open", "The request history " + file.string() + " cannot be opened: " + reason + ".");
    }
    // Set before the first statement, so the set-up below also waits for another process instead
    // of failing at once.
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    try {
        Execute("PRAGMA journal_mode=WAL");
        // Every request appends a line: in WAL mode NORMAL syncs at checkpoints
        // instead of at each line, and a crash can cost the last lines but
        // never the journal.
        Execute("PRAGMA synchronous=NORMAL");
        Execute(
            "CREATE TABLE IF NOT EXISTS requests (time INTEGER NOT NULL, sql_server TEXT NOT NULL, calling_user TEXT "
            "NOT NULL, subject TEXT NOT NULL, recipients INTEGER NOT NULL, result TEXT NOT NULL, error_number INTEGER "
            "NOT NULL, message_bytes INTEGER NOT NULL, duration_ms INTEGER NOT NULL)");
        // Serves both the pruning and the reading, which select by time.
        Execute("CREATE INDEX IF NOT EXISTS requests_by_time ON requests(time)");
        // The table above is created without the messages column, so new and older journals both
        // get it here. It has to come before the INSERT is prepared, since preparing fails on an
        // unknown column.
        AddMessagesColumn();
        // IMMEDIATE: the wait for the other writer comes at the start, never halfway.
        begin_ = Prepare("BEGIN IMMEDIATE");
        insert_ = Prepare(
            "INSERT INTO requests (time, sql_server, calling_user, subject, recipients, result, error_number, "
            "message_bytes, duration_ms, messages) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        prune_ = Prepare("DELETE FROM requests WHERE time < ?1");
        commit_ = Prepare("COMMIT");
        rollback_ = Prepare("ROLLBACK");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection
        // and the statements prepared so far are released here.
        Close();
        throw;
    }
}

RequestHistory::~RequestHistory() { Close(); }

// The statements go before the connection they belong to.
void RequestHistory::Close() {
    // sqlite3_close refuses to close a connection that still has unfinalized statements. Resetting
    // empties each pointer, so calling Close again does nothing.
    for (Prepared* statement : {&begin_, &insert_, &prune_, &commit_, &rollback_}) statement->reset();
    sqlite3_close(db_);
    db_ = nullptr;
}

void RequestHistory::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

RequestHistory::Prepared RequestHistory::Prepare(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
        Fail("Prepare", std::string("The request history cannot be used: ") + sqlite3_errmsg(db_) + ".");
    return Prepared(statement);
}

void RequestHistory::Run(const Prepared& statement, const char* procedure, const char* failure) const {
    const int step = sqlite3_step(statement.get());
    // Reset and cleared after a failure too, so the statement is ready for the next run and keeps
    // no values of this one. The outcome was saved above and is judged only afterwards.
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    if (step != SQLITE_DONE) Fail(procedure, std::string(failure) + sqlite3_errmsg(db_) + ".");
}

void RequestHistory::Execute(const char* sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    // The message is allocated by SQLite, so it is copied and then freed with sqlite3_free before
    // Fail throws.
    const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    Fail("Execute", "The request history cannot be used: " + reason + ".");
}

// Journals made before messages were counted gain the column; their entries read -1.
void RequestHistory::AddMessagesColumn() const {
    // Gives one row if the column exists and none if it does not, so the outcome of a single step
    // is the answer.
    const Statement columns(db_, "SELECT 1 FROM pragma_table_info('requests') WHERE name = 'messages'");
    const int step = sqlite3_step(columns.handle);
    if (step == SQLITE_ROW) return;
    if (step != SQLITE_DONE)
        Fail("Open", std::string("The request history cannot be read: ") + sqlite3_errmsg(db_) + ".");
    // The column allows NULL because SQLite adds no NOT NULL column without a default. Entries
    // already there hold NULL, which Read turns into -1.
    Execute("ALTER TABLE requests ADD COLUMN messages INTEGER");
}

void RequestHistory::Append(const HistoryEntry& entry) {
    // Stands outside the try: if BEGIN fails, for example because the wait for the other writer
    // ran out, there is no transaction to roll back.
    Run(begin_, "Append", "The request history cannot be written: ");
    try {
        Insert(entry);
        // Pruning shares the insert's transaction, so if it fails the new entry is rolled back as
        // well.
        Prune(Now());
        Run(commit_, "Append", "The request history cannot be written: ");
    } catch (...) {
        // The entry is either whole in the journal or reported by the caller.
        sqlite3_step(rollback_.get());
        // Stepped directly and not through Run, which would throw on a failed rollback and so hide
        // the error that led here.
        sqlite3_reset(rollback_.get());
        throw;
    }
}

// Binds by position: the numbers must match the column order of the INSERT prepared in the
// constructor. The texts are capped first, and SQLite copies each one because the capped string
// ends with the lambda.
void RequestHistory::Insert(const HistoryEntry& entry) const {
    sqlite3_stmt* insert = insert_.get();
    const auto bindText = [insert](int index, const std::string& text) {
        const std::string capped = Capped(text);
        sqlite3_bind_text(insert, index, capped.data(), static_cast<int>(capped.size()), SQLITE_TRANSIENT);
    };
    sqlite3_bind_int64(insert, 1, entry.Time);
    bindText(2, entry.SqlServer);
    bindText(3, entry.CallingUser);
    bindText(4, entry.Subject);
    sqlite3_bind_int64(insert, 5, entry.Recipients);
    bindText(6, entry.Result);
    sqlite3_bind_int64(insert, 7, entry.ErrorNumber);
    sqlite3_bind_int64(insert, 8, static_cast<std::int64_t>(entry.MessageBytes));
    sqlite3_bind_int64(insert, 9, entry.DurationMs);
    sqlite3_bind_int64(insert, 10, entry.Messages);
    Run(insert_, "Append", "The request history cannot be written: ");
}

void RequestHistory::Prune(std::int64_t now) const {
    // With 30 days the limit is now minus 2,592,000 seconds; an entry exactly that old stays,
    // since only smaller times are deleted. The cast makes the product 64-bit, out of reach of an
    // int overflow.
    sqlite3_bind_int64(prune_.get(), 1, now - static_cast<std::int64_t>(keepDays_) * 86400);
    Run(prune_, "Prune", "The request history cannot be pruned: ");
}

std::vector<HistoryEntry> RequestHistory::Read(std::optional<std::int64_t> since, bool failedOnly) const {
    // With ?2 bound to 0 the result is not looked at; with 1 only failed requests pass. Entries of
    // the same second follow in the order of their rowid, since time has no finer step.
    const Statement select(db_,
                           "SELECT time, sql_server, calling_user, subject, recipients, result, error_number, "
                           "message_bytes, duration_ms, coalesce(messages, -1) FROM requests WHERE time >= ?1 AND (?2 = 0 OR result = ?3) "
                           "ORDER BY time, rowid");
    // Without a start time the limit is 0, the beginning of the Unix epoch.
    select.Bind(1, since.value_or(0));
    select.Bind(2, static_cast<std::int64_t>(failedOnly));
    select.Bind(3, std::string(kResultFailed));
    std::vector<HistoryEntry> entries;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.handle)) == SQLITE_ROW) {
        entries.push_back(HistoryEntry{select.Integer(0), select.Text(1), select.Text(2), select.Text(3),
                                       static_cast<int>(select.Integer(4)), select.Text(5),
                                       static_cast<std::int32_t>(select.Integer(6)),
                                       static_cast<std::uint64_t>(select.Integer(7)), select.Integer(8),
                                       select.Integer(9)});
    }
    // The loop also ends on an error; without this check a reading cut short would pass for the
    // complete list.
    if (step != SQLITE_DONE)
        Fail("Read", std::string("The request history cannot be read: ") + sqlite3_errmsg(db_) + ".");
    return entries;
}

// Takes effect with the next Append, which prunes by the new number; nothing is deleted here.
void RequestHistory::KeepDays(int days) { keepDays_ = days; }

namespace {

// The daemon records every request: its journal stays open from one to the
// next, since each close costs a checkpoint and several syncs of the disk.
struct OpenJournal {
    // Guards the two members below and is held for the whole of a recording, so the requests of
    // this process are written one after another.
    std::mutex Mutex;
    fs::path File;
    std::unique_ptr<RequestHistory> History;
};

// Built at the first call, and the same object for every caller in the process.
OpenJournal& Journal() {
    static OpenJournal journal;
    return journal;
}

}  // namespace

void RecordQuietly(const InstallFolder& home, const HistoryEntry& entry) {
    OpenJournal& journal = Journal();
    const std::lock_guard lock(journal.Mutex);
    try {
        // Read anew for each request, so a changed setting applies without a restart. A value that
        // is refused throws, and the request then goes unrecorded.
        const int days = HistoryDays(home);
        const fs::path file = home.Locate(kHistoryFile);
        // Another installation, or a journal removed since: open it anew.
        if (!journal.History || journal.File != file || !fs::exists(file)) {
            // The old journal is closed before the new one is opened. Should opening throw,
            // History stays empty, and the next request tries again whatever File says.
            journal.History.reset();
            journal.History = std::make_unique<RequestHistory>(home, days);
            journal.File = file;
        }
        journal.History->KeepDays(days);
        journal.History->Append(entry);
    } catch (const std::exception& e) {
        // After any failure the connection is given up, and the next request starts with a fresh
        // one. The caller sees no error, only the system log does.
        journal.History.reset();
        syslog(LOG_WARNING, "Pellora: the request was not recorded in the history: %s", e.what());
    }
}

}  // namespace pellora
