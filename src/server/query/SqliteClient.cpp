/*
 * Runs SQL batches against one SQLite file inside the process. Open checks the file, sets the lock
 * wait, and installs the progress handler and the authorizer, which both work on the connection's
 * Watch. Execute builds a SqliteBatch that prepares and starts one statement at a time; later ones
 * run as the caller asks for the next result. Rows are charged to the budget as they are copied
 * into the RowSet. Refusals written to the Watch by the authorizer, and deadlines read from it by
 * the progress handler, come out through DiagnosticsOf as the error list and exception.
 */
#include "server/query/SqliteClient.h"

#include "common/Error.h"
#include "common/HexText.h"
#include "server/query/ClientFailure.h"
#include "server/query/QueryErrors.h"
#include "common/TextCase.h"
#include "common/TextEncoding.h"
#include "common/TextTools.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace pellora {
namespace {

constexpr int kDefaultBusyMilliseconds = 15000;
// Roughly how many virtual machine instructions SQLite runs between two looks at the deadline.
constexpr int kProgressSteps = 1000;
// Charged for each cell, NULL included, so that a huge result of empty cells still reaches the
// limit.
constexpr std::int64_t kCellOverhead = 8;

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Called by SQLite while a statement runs. Returning 1 stops it with SQLITE_INTERRUPT, which
// DiagnosticsOf reports as a timeout; the clock is steady, so changes to the system time do not
// move the deadline.
int InterruptWhenLate(void* context) {
    const auto* watch = static_cast<const SqliteConnection::Watch*>(context);
    return watch->Active && std::chrono::steady_clock::now() > watch->At ? 1 : 0;
}

constexpr const char* kOwnFileOnly =
    "An SQLite connection reaches its own database file only: ATTACH, DETACH and VACUUM are refused";

// Keeps a batch inside its database file. ATTACH names the file (VACUUM INTO
// attaches its target while it runs, plain VACUUM an unnamed one); the
// refusal is kept as the text of the failure it causes.
int RefuseOtherFiles(void* context, int action, const char* first, const char* second, const char*, const char*) {
    // SQLITE_DENY makes SQLite fail with a bare authorization error, so the explanation travels
    // through the Watch to DiagnosticsOf.
    std::string& refusal = static_cast<SqliteConnection::Watch*>(context)->Refusal;
    switch (action) {
        case SQLITE_ATTACH:
            refusal = std::string(kOwnFileOnly) + (first && *first ? " (file " + ToValidUtf8(first) + ")." : ".");
            return SQLITE_DENY;
        case SQLITE_DETACH: refusal = std::string(kOwnFileOnly) + "."; return SQLITE_DENY;
        case SQLITE_FUNCTION:
            if (!second || !EqualsIgnoreCase(second, "load_extension")) return SQLITE_OK;
            refusal = "An SQLite connection loads no extensions: load_extension() is refused.";
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            if (!first || (!EqualsIgnoreCase(first, "temp_store_directory") &&
                           !EqualsIgnoreCase(first, "data_store_directory")))
                return SQLITE_OK;
            refusal = "An SQLite connection keeps its files where they are: PRAGMA " + std::string(first) +
                      " is refused.";
            return SQLITE_DENY;
        default: return SQLITE_OK;
    }
}

// Off before any statement runs: other database files, extensions, and the
// writes to the schema and shadow tables that defensive mode forbids.
void Confine(sqlite3* database, SqliteConnection::Watch& watch) {
    sqlite3_limit(database, SQLITE_LIMIT_ATTACHED, 0);
    // This switch governs the C interface alone; the call after it turns off the SQL function as
    // well.
    sqlite3_db_config(database, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(database, 0);
    sqlite3_db_config(database, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_set_authorizer(database, RefuseOtherFiles, &watch);
}

std::vector<SqlDiagnostic> DiagnosticsOf(sqlite3* database, int rc, std::string& refusal) {
    // A recorded refusal wins over SQLite's own message and is cleared once used, so that it
    // cannot be blamed for a later failure.
    if (!refusal.empty()) {
        std::vector<SqlDiagnostic> refused = {{refusal, SQLITE_AUTH, "42000"}};
        refusal.clear();
        return refused;
    }
    // The progress handler's stop gets state HYT00, by which IsTimeout knows it.
    if (rc == SQLITE_INTERRUPT) return {{"Query timeout expired", SQLITE_INTERRUPT, "HYT00"}};
    const char* message = database ? sqlite3_errmsg(database) : sqlite3_errstr(rc);
    const int code = database ? sqlite3_extended_errcode(database) : rc;
    return {{ToValidUtf8(message ? message : "SQLite error"), code, ""}};
}

// The statement text after leading blanks and comments.
std::string_view SkipComments(std::string_view sql) {
    for (;;) {
        sql = TrimStart(sql, kWhitespace);
        if (sql.substr(0, 2) == "--") {
            const std::size_t end = sql.find('\n');
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
        } else if (sql.substr(0, 2) == "/*") {
            // Searching from position 2 keeps the star of the opening mark from also serving as
            // the closing one. An unclosed comment takes the rest of the text.
            const std::size_t end = sql.find("*/", 2);
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
        } else {
            return sql;
        }
    }
}

// Statements that report a rows-affected count.
bool ChangesRows(sqlite3_stmt* statement) {
    const char* text = sqlite3_sql(statement);
    // Eight characters are enough because the longest keyword, REPLACE, has seven.
    const std::string head = UpperText(SkipComments(text ? text : "").substr(0, 8));
    // WITH may also introduce a select, but Start asks only about statements without columns,
    // which leaves the ones that change rows.
    for (const char* keyword : {"INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"})
        if (head.rfind(keyword, 0) == 0) return true;
    return false;
}

// "(n)" or "(p,s)" of a declared type.
void ReadTypeArguments(std::string_view declared, std::int64_t& first, int& second) {
    // Both outputs keep their values when there are no parentheses. DECIMAL(10,2) gives 10 and 2;
    // VARCHAR(MAX) gives 0, since atoll finds no digits.
    const std::size_t open = declared.find('(');
    if (open == std::string_view::npos) return;
    first = std::atoll(std::string(declared.substr(open + 1)).c_str());
    const std::size_t comma = declared.find(',', open);
    if (comma != std::string_view::npos) second = std::atoi(std::string(declared.substr(comma + 1)).c_str());
}

ColumnKind KindOfDeclared(const std::string& upper) {
    // Expects upper case, and the first match wins, so order matters: DATETIME contains both DATE
    // and TIME, and TIMESTAMP contains TIME, so they are tested earlier. VARCHAR(20) becomes Text,
    // while TEXT without a length becomes LongText.
    const auto has = [&](const char* part) { return upper.find(part) != std::string::npos; };
    if (has("INT")) return ColumnKind::Integer;
    if (has("BOOL")) return ColumnKind::Boolean;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return has("(") ? ColumnKind::Text : ColumnKind::LongText;
    if (has("BLOB") || has("BINARY")) return has("(") ? ColumnKind::Binary : ColumnKind::LongBinary;
    if (has("REAL") || has("FLOA") || has("DOUB")) return ColumnKind::Float;
    if (has("DATETIME") || has("TIMESTAMP")) return ColumnKind::DateTime;
    if (has("DATE")) return ColumnKind::Date;
    if (has("TIME")) return ColumnKind::Time;
    if (has("DEC") || has("NUM")) return ColumnKind::Decimal;
    if (has("GUID") || has("UUID")) return ColumnKind::Guid;
    return ColumnKind::Other;
}

ColumnKind KindOfValue(int type) {
    switch (type) {
        case SQLITE_INTEGER: return ColumnKind::Integer;
        case SQLITE_FLOAT: return ColumnKind::Float;
        case SQLITE_BLOB: return ColumnKind::LongBinary;
        // Text and NULL both land here, so an expression whose first value is NULL is described as
        // long text.
        default: return ColumnKind::LongText;
    }
}

int StorageClassOf(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Integer:
        case ColumnKind::Boolean: return SQLITE_INTEGER;
        case ColumnKind::Float: return SQLITE_FLOAT;
        case ColumnKind::Binary:
        case ColumnKind::LongBinary: return SQLITE_BLOB;
        default: return SQLITE_TEXT;
    }
}

std::string HexOf(const unsigned char* bytes, int size) {
    return "0x" + HexOf(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)),
                        HexDigits::Upper);
}

// One batch, run statement by statement. It borrows the connection's handle, Watch and error list,
// so it must be destroyed before the connection. Each statement is already started when it becomes
// the current result, and a first row obtained that way waits in rowPending_ until FetchRow takes
// it.
class SqliteBatch : public SqlBatch {
public:
    SqliteBatch(sqlite3* database, std::string_view sql, SqliteConnection::Watch& watch, int timeoutSeconds,
                std::vector<SqlDiagnostic>& errors)
        : database_(database), sql_(sql), watch_(watch), timeoutSeconds_(timeoutSeconds), errors_(errors) {
        Advance();
    }

    // Without this, the old deadline would go on and could interrupt a later commit or rollback on
    // the same connection.
    ~SqliteBatch() override { watch_.Active = false; }

    bool HasResult() const override { return hasResult_; }
    // Decided by columns, not rows: a select that finds nothing still counts as an open row set.
    bool HasRows() const override { return !columns_.empty(); }
    std::int64_t RowsAffected() const override { return rowsAffected_; }
    const std::vector<Column>& Columns() const override { return columns_; }

    bool FetchRow(RowSet& target, ResultBudget& budget) override {
        if (!statement_ || columns_.empty()) return false;
        // Start has already stepped once; stepping again before handing out that row would lose
        // it.
        if (!rowPending_) {
            const int rc = sqlite3_step(statement_.get());
            if (rc == SQLITE_DONE) return false;
            if (rc != SQLITE_ROW) Fail(rc, "Fetch");
        }
        rowPending_ = false;
        for (std::size_t i = 0; i < columns_.size(); ++i) AppendCell(target, static_cast<int>(i), budget);
        target.EndRow();
        return true;
    }

    void NextResult() override {
        if (hasResult_) Advance();
    }

private:
    [[noreturn]] void Fail(int rc, const char* operation) {
        // The list belongs to the connection, so its Errors() shows the record after this batch is
        // gone.
        errors_ = DiagnosticsOf(database_, rc, watch_.Refusal);
        RaiseClientFailure(errors_, operation);
    }

    // Prepares and starts the next statement that is not blank; none left
    // ends the batch.
    void Advance() {
        statement_.reset();
        columns_.clear();
        rowsAffected_ = -1;
        rowPending_ = false;
        while (offset_ < sql_.size()) {
            const char* start = sql_.data() + offset_;
            const char* tail = nullptr;
            sqlite3_stmt* raw = nullptr;
            watch_.Refusal.clear();
            // The length counts the terminating NUL, so SQLite reads the text
            // in place instead of copying the rest of the batch each time.
            const int rc =
                sqlite3_prepare_v2(database_, start, static_cast<int>(sql_.size() - offset_ + 1), &raw, &tail);
            const std::size_t before = offset_;
            // The tail points just past the statement that was compiled. In "select 1; select 2"
            // it stands at 9 after the first round, and the next one starts there.
            offset_ = tail ? static_cast<std::size_t>(tail - sql_.data()) : sql_.size();
            if (rc != SQLITE_OK) Fail(rc, offset_ == 0 ? "Execute" : "NextResult");
            if (raw) {
                statement_.reset(raw);
                Start();
                return;
            }
            // Only blanks or comments. SQLite stops reading at a NUL without
            // moving on, so a step that reads nothing ends the batch.
            if (offset_ <= before) break;
        }
        hasResult_ = false;
    }

    void Start() {
        // Each statement gets the full time-out again. The deadline also covers later fetches of
        // its rows, including time the caller spends between them.
        if (timeoutSeconds_ > 0) {
            watch_.Active = true;
            watch_.At = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
        }
        // Steps before describing the columns, because a column without a declared type takes its
        // kind from the first row.
        const int rc = sqlite3_step(statement_.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc, "Execute");
        rowPending_ = rc == SQLITE_ROW;
        const int count = sqlite3_column_count(statement_.get());
        for (int i = 0; i < count; ++i) columns_.push_back(DescribeColumn(i));
        // SQLite keeps the count of the last insert, update or delete, so after a CREATE TABLE it
        // would be a stale number; such statements report -1.
        if (count == 0 && ChangesRows(statement_.get())) rowsAffected_ = sqlite3_changes64(database_);
    }

    Column DescribeColumn(int index) {
        Column column;
        const char* name = sqlite3_column_name(statement_.get(), index);
        column.Name = ToValidUtf8(name ? name : "");
        const char* declared = sqlite3_column_decltype(statement_.get(), index);
        if (declared) {
            const std::string upper = UpperText(declared);
            column.Kind = KindOfDeclared(upper);
            ReadTypeArguments(upper, column.DefinedSize, column.Scale);
            if (column.Kind == ColumnKind::Decimal) column.Precision = static_cast<int>(column.DefinedSize);
        } else {
            // An expression has no declared type: its first value tells.
            column.Kind = rowPending_ ? KindOfValue(sqlite3_column_type(statement_.get(), index))
                                      : ColumnKind::LongText;
        }
        column.DataType = StorageClassOf(column.Kind);
        column.Flags = kColumnNullable;
        if (column.Kind == ColumnKind::LongText || column.Kind == ColumnKind::LongBinary) column.Flags |= kColumnLong;
        return column;
    }

    void AppendCell(RowSet& target, int index, ResultBudget& budget) {
        sqlite3_stmt* statement = statement_.get();
        // Must be read before the value: fetching as blob or text may convert it, after which the
        // type is undefined.
        const int type = sqlite3_column_type(statement, index);
        budget.Charge(kCellOverhead);
        if (type == SQLITE_NULL) {
            target.AppendNull();
            return;
        }
        const bool binaryColumn = IsBinaryKind(columns_[static_cast<std::size_t>(index)].Kind);
        if (binaryColumn || type == SQLITE_BLOB) {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, index));
            const int size = sqlite3_column_bytes(statement, index);
            // Hex text takes two digits per byte plus 0x: 3 bytes are charged as 8. Charging
            // before the append stops an oversized value before it is copied into the row set.
            budget.Charge(binaryColumn ? size : 2 + 2 * static_cast<std::int64_t>(size));
            if (binaryColumn)
                target.AppendValue(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)));
            else
                target.AppendValue(HexOf(bytes, size));  // a blob in a text column shows as hex
            return;
        }
        if (type == SQLITE_INTEGER) {
            // The digits SQLite would give, without its text conversion.
            char digits[24];
            // The longest value, -9223372036854775808, has 20 characters, so 24 are enough and the
            // conversion cannot run out of room.
            const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(statement, index)).ptr;
            const std::string_view value(digits, static_cast<std::size_t>(end - digits));
            budget.Charge(static_cast<std::int64_t>(value.size()));
            target.AppendValue(value);
            return;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        const int size = sqlite3_column_bytes(statement, index);
        const std::string_view value(text ? text : "", static_cast<std::size_t>(size));
        budget.Charge(size);
        if (IsValidUtf8(value))
            target.AppendValue(value);
        else
            target.AppendValue(ToValidUtf8(value));
    }

    sqlite3* database_;
    // The batch's own copy; offset_ and SQLite's tail pointer refer to positions in it, so it must
    // stay unchanged while the batch lives.
    std::string sql_;
    std::size_t offset_ = 0;
    SqliteConnection::Watch& watch_;
    int timeoutSeconds_;
    std::vector<SqlDiagnostic>& errors_;
    Statement statement_;
    std::vector<Column> columns_;
    std::int64_t rowsAffected_ = -1;
    bool rowPending_ = false;
    bool hasResult_ = true;
};

}  // namespace

// SQLite keeps raw pointers to the Watch for its handlers, so it lives on the heap at a fixed
// address for as long as the connection object holds it.
SqliteConnection::SqliteConnection(ConnectionTarget target)
    : target_(std::move(target)), watch_(std::make_unique<Watch>()) {}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::Open(const SqlTimeouts& timeouts) {
    Close();
    timeouts_ = timeouts;
    errors_.clear();
    std::error_code ec;
    // Never created here: a misspelt name must not become a new empty database.
    if (!std::filesystem::is_regular_file(target_.File, ec)) {
        errors_ = {{"The SQLite database file " + target_.File.string() + " does not exist.", 0, ""}};
        throw PelloraError(kErrorConnectionSetting, ServerSource("SqlClient", "Open"), errors_.front().Description);
    }
    const int rc = sqlite3_open_v2(target_.File.c_str(), &database_,
                                  // A connection serves one request on one thread at a time.
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Taken before Close because the message lives in the handle, which SQLite usually
        // supplies even when opening fails.
        errors_ = DiagnosticsOf(database_, rc, watch_->Refusal);
        Close();
        RaiseClientFailure(errors_, "Open");
    }
    sqlite3_extended_result_codes(database_, 1);
    // Seconds become milliseconds: 5 gives 5000 and -1 gives 15000. For 0, no limit, the next line
    // passes the largest int, about 24.8 days, because SQLite reads 0 as not waiting at all.
    const int busy = timeouts.Connection < 0 ? kDefaultBusyMilliseconds : timeouts.Connection * 1000;
    sqlite3_busy_timeout(database_, timeouts.Connection == 0 ? 0x7fffffff : busy);
    sqlite3_progress_handler(database_, kProgressSteps, InterruptWhenLate, watch_.get());
    Confine(database_, *watch_);
}

void SqliteConnection::Close() {
    if (database_) sqlite3_close_v2(database_);
    database_ = nullptr;
}

void SqliteConnection::SetDefaultDatabase(const std::string& database) {
    throw PelloraError(kErrorSwitchNotSupported, ServerSource("SqlClient", "SetDefaultDatabase"),
                       "An SQLite connection has one database: it cannot switch to database " + database + ".");
}

std::unique_ptr<SqlBatch> SqliteConnection::Execute(std::string_view sql) {
    if (!database_)
        throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "Execute"), "The connection is not open.");
    errors_.clear();
    RefuseNulInSql(sql, errors_);
    // The default of -1 becomes 0 here, which means no deadline.
    return std::make_unique<SqliteBatch>(database_, sql, *watch_, std::max(timeouts_.Command, 0), errors_);
}

void SqliteConnection::CallProcedure(const std::string&, const std::vector<std::pair<std::string, std::string>>&) {
    throw PelloraError(kErrorSwitchNotSupported, ServerSource("SqlClient", "CallProcedure"),
                       "SQLite has no stored procedures.");
}

void SqliteConnection::RunSimple(const char* sql, const char* operation) {
    if (!database_)
        throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", operation), "The connection is not open.");
    const int rc = sqlite3_exec(database_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        errors_ = DiagnosticsOf(database_, rc, watch_->Refusal);
        RaiseClientFailure(errors_, operation);
    }
}

// A plain BEGIN takes no lock yet, so waiting for another writer happens at the first statement
// that needs the file.
void SqliteConnection::BeginTransaction() { RunSimple("BEGIN", "BeginTransaction"); }
void SqliteConnection::Commit() { RunSimple("COMMIT", "Commit"); }
void SqliteConnection::Rollback() { RunSimple("ROLLBACK", "Rollback"); }

}  // namespace pellora
