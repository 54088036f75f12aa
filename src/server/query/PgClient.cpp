#include "server/query/PgClient.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/Utf8Text.h"
#include "server/query/ClientFailure.h"
#include "server/query/PgOdbcForms.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "server/results/BatchText.h"
#include "common/TextEncoding.h"

#include "server/query/LibPq.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace pellora {
namespace {

// The SQLSTATE of the held user's check when the user changed.
constexpr std::string_view kDivisionByZero = "22012";
// The offset a row set keeps for every cell, charged as the other backends do.
constexpr std::int64_t kCellOverhead = 8;
constexpr std::size_t kMaxParameterCharacters = 4000;

struct ResultDeleter {
    void operator()(PGresult* result) const { Pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Asks the server to stop the statement under way; a failure to ask leaves
// the results to be read to their end.
void CancelRunningQuery(PGconn* connection) {
    if (PGcancel* cancel = Pq().PQgetCancel(connection)) {
        char message[256];
        Pq().PQcancel(cancel, message, sizeof message);
        Pq().PQfreeCancel(cancel);
    }
}

void IgnoreNotice(void*, const char*) {}

// The columns declared NOT NULL in `tables`, which psqlODBC looks up to
// tell the result columns that cannot hold NULL, and whether the session saw
// every one of the tables (another session does not see a table that a
// transaction still open created).
struct NotNullLookup {
    std::set<std::pair<Oid, int>> Columns;
    bool SawEveryTable = false;
};

NotNullLookup LookUpNotNull(PGconn* connection, const std::set<Oid>& tables) {
    NotNullLookup lookup;
    if (tables.empty()) {
        lookup.SawEveryTable = true;
        return lookup;
    }
    std::string list;
    for (const Oid table : tables) list += (list.empty() ? "" : ",") + std::to_string(table);
    const std::string sql =
        "select attrelid, attnum, attnotnull from pg_catalog.pg_attribute where attnum > 0 and attrelid in (" +
        list + ")";
    const Result result{Pq().PQexec(connection, sql.c_str())};
    if (!result || Pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) return lookup;
    std::set<Oid> seen;
    for (int row = 0; row < Pq().PQntuples(result.get()); ++row) {
        const auto table = static_cast<Oid>(std::strtoul(Pq().PQgetvalue(result.get(), row, 0), nullptr, 10));
        seen.insert(table);
        if (Pq().PQgetvalue(result.get(), row, 2)[0] == 't')
            lookup.Columns.emplace(table, std::atoi(Pq().PQgetvalue(result.get(), row, 1)));
    }
    lookup.SawEveryTable = seen.size() == tables.size();
    return lookup;
}

// A second session on the same login and settings, for a lookup while the
// batch's own session is still busy sending rows; null when it cannot open.
using LookupElsewhere = std::function<std::optional<NotNullLookup>(const std::set<Oid>&)>;

// One result of a batch, read whole; its columns are described once the
// whole batch is read.
struct HeldResult {
    std::vector<ColumnSource> Sources;  // empty for a statement without rows
    std::vector<Column> Columns;
    std::int64_t RowsAffected = -1;
    RowSet Rows;
    std::int64_t Bytes = 0;  // what the rows were charged
};

// The row set under construction while its rows arrive.
struct IncomingRows {
    std::vector<ColumnSource> Sources;
    RowSet Rows;
    std::size_t RowCount = 0;
    std::int64_t Bytes = 0;
};

class PgBatch : public SqlBatch {
public:
    // `held`: the users the session is held to, or nullptr.
    PgBatch(PGconn* connection, std::string_view sql, std::int64_t limit, std::vector<SqlDiagnostic>& errors,
            const PgConnection::HeldUser* held, LookupElsewhere elsewhere)
        : connection_(connection), errors_(errors), budget_(limit), throughCursor_(RunsThroughCursor(sql)),
          held_(held), elsewhere_(std::move(elsewhere)) {
        Receive(sql);
    }
    ~PgBatch() override {
        if (streaming_) Abandon();
    }
    PgBatch(const PgBatch&) = delete;
    PgBatch& operator=(const PgBatch&) = delete;

    bool HasResult() const override { return current_ < results_.size(); }
    bool HasRows() const override { return HasResult() && !results_[current_].Columns.empty(); }
    std::int64_t RowsAffected() const override { return HasResult() ? results_[current_].RowsAffected : -1; }
    const std::vector<Column>& Columns() const override {
        return HasResult() ? results_[current_].Columns : noColumns_;
    }

    bool FetchRow(RowSet& target, ResultBudget& budget) override {
        RaiseDeferredError();
        if (!HasRows()) return false;
        const RowSet& rows = results_[current_].Rows;
        if (nextRow_ >= rows.RowCount()) return streaming_ && FetchStreamedRow(target, budget);
        std::int64_t bytes = kCellOverhead * static_cast<std::int64_t>(rows.ColumnCount());
        for (std::size_t column = 0; column < rows.ColumnCount(); ++column)
            bytes += static_cast<std::int64_t>(rows.At(nextRow_, column).Value.size());
        budget.Charge(bytes);
        for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
            const Cell cell = rows.At(nextRow_, column);
            if (cell.IsNull)
                target.AppendNull();
            else
                target.AppendValue(cell.Value);
        }
        target.EndRow();
        ++nextRow_;
        return true;
    }

    void FetchAll(RowSet& target, ResultBudget& budget) override {
        RaiseDeferredError();
        if (!HasRows()) return;
        if (nextRow_ > 0 || streaming_) {
            while (FetchRow(target, budget)) {
            }
            return;
        }
        HeldResult& result = results_[current_];
        budget.Charge(result.Bytes);
        target.TakeRowsFrom(result.Rows);
        result.Bytes = 0;
    }

    void NextResult() override {
        if (!HasResult()) return;
        if (streaming_) SkipStreamedRows();
        results_[current_].Rows = RowSet();
        ++current_;
        nextRow_ = 0;
    }

private:
    void Receive(std::string_view sql) {
        if (sql.empty()) Fail({{"Invalid string or buffer length", 0, "HY090"}}, "Execute");
        RefuseNulInSql(sql, errors_);
        if (held_)
            ReceiveHeld(sql);
        else
            ReceiveWhole(sql);
        if (PausedForStreaming()) {
            try {
                if (StartStreaming()) return;
            } catch (...) {
                Abandon();
                throw;
            }
            readWhole_ = true;
            ReadResults();
        }
        if (error_) Conclude();
        DescribeResults();
    }

    void ReceiveWhole(std::string_view sql) {
        const std::string text(sql);
        if (!Pq().PQsendQuery(connection_, text.c_str())) FailToSend();
        Pq().PQsetSingleRowMode(connection_);
        ReadResults();
    }

    // Reads results until the batch ends or a lone SELECT has its first block.
    void ReadResults() {
        try {
            while (!PausedForStreaming()) {
                const Result result{Pq().PQgetResult(connection_)};
                if (!result) break;
                Take(result.get());
            }
        } catch (...) {
            Abandon();
            throw;
        }
    }

    // A lone SELECT is described from its first block, as psqlODBC's cursor
    // describes it; its further rows are then read as they are fetched, so
    // they are never held whole.
    bool PausedForStreaming() const {
        return throughCursor_ && !held_ && !readWhole_ && !error_ && results_.empty() && incoming_ &&
               incoming_->RowCount >= kPsqlOdbcCursorRows;
    }

    // The columns are described through a second session, this one being busy
    // sending rows; when that session cannot tell (it cannot open, or a table
    // is not visible to it) the result is read whole and described here.
    bool StartStreaming() {
        std::set<Oid> tables;
        for (const ColumnSource& source : incoming_->Sources)
            if (source.IsTableColumn()) tables.insert(source.Table);
        const std::optional<NotNullLookup> lookup = elsewhere_(tables);
        if (!lookup || !lookup->SawEveryTable) return false;
        HeldResult result;
        result.Sources = std::move(incoming_->Sources);
        result.Rows = std::move(incoming_->Rows);
        result.Bytes = incoming_->Bytes;
        incoming_.reset();
        Describe(result, lookup->Columns);
        results_.push_back(std::move(result));
        streaming_ = true;
        return true;
    }

    bool FetchStreamedRow(RowSet& target, ResultBudget& budget) {
        const Result result{Pq().PQgetResult(connection_)};
        const ExecStatusType status = result ? Pq().PQresultStatus(result.get()) : PGRES_TUPLES_OK;
        if (status != PGRES_SINGLE_TUPLE) {
            EndStream(result.get(), status);
            return false;
        }
        const std::int64_t bytes = AppendValues(result.get(), results_[current_].Sources, target, false);
        budget_.Charge(bytes);
        budget.Charge(bytes);
        return true;
    }

    // The rows a reader left are read and dropped, still within the limit,
    // so that a failure among them is not lost.
    void SkipStreamedRows() {
        const RowSet& rows = results_[current_].Rows;
        const auto freshRows = [&rows] {
            RowSet fresh;
            for (const Column& column : rows.Columns()) fresh.AddColumn(column);
            return fresh;
        };
        ResultBudget unlimited(0);
        RowSet dropped = freshRows();
        while (FetchStreamedRow(dropped, unlimited))
            if (dropped.RowCount() >= kPsqlOdbcCursorRows) dropped = freshRows();
    }

    // The stream ended with the rows' end or with a failure, which fails the
    // fetch as psqlODBC fails the fetch of a later block.
    void EndStream(const PGresult* result, ExecStatusType status) {
        streaming_ = false;
        if (status != PGRES_TUPLES_OK) error_ = ErrorOf(connection_, result);
        DrainQuery();
        if (!error_) return;
        results_.clear();
        Fail({DiagnosticOf(connection_, *error_, kWhileFetching)}, "Fetch");
    }

    // Each statement goes alone (the server refuses a piece that holds two,
    // so a statement the split missed cannot slip past a check) and is read
    // before the check of the user follows it. One pipeline with a single
    // sync keeps the batch one implicit transaction, as a whole batch is; a
    // failed check aborts it, and nothing after a failure is sent.
    void ReceiveHeld(std::string_view sql) {
        if (!Pq().PQenterPipelineMode(connection_)) FailToSend();
        try {
            std::size_t number = 0;
            for (const std::string& statement : StatementsToSend(sql)) {
                ++number;
                if (IsCopy(statement)) {
                    RecordClientError("COPY cannot run through Pellora while ForceSetUser holds the user");
                    break;
                }
                Send(statement.c_str(), {});
                Pq().PQsetSingleRowMode(connection_);
                ReadQuery([this](PGresult* result) { Take(result); });
                if (error_) break;
                Send(HeldUserCheckStatement().c_str(), {held_->Current.c_str(), held_->Session.c_str()});
                ReadQuery([this, number](PGresult* result) { TakeCheck(result, number); });
                if (error_) break;
            }
            EndPipeline();
        } catch (...) {
            AbandonPipeline();
            throw;
        }
    }

    // The statements of the batch that are more than blanks and comments; a
    // batch of none is sent as it is, for the server's own answer.
    static std::vector<std::string> StatementsToSend(std::string_view sql) {
        std::vector<std::string> statements;
        for (const std::string_view statement : SplitStatements(sql, kPostgresSyntax))
            if (!IsBlankStatement(statement, kPostgresSyntax)) statements.emplace_back(statement);
        if (statements.empty()) statements.emplace_back(sql);
        return statements;
    }

    // libpq cannot answer the COPY protocol inside a pipeline: COPY is a
    // statement of its own, so its first word tells.
    static bool IsCopy(std::string_view statement) {
        const std::string_view start = StatementStart(statement, kPostgresSyntax);
        if (!StartsWithIgnoreCase(start, "copy")) return false;
        const auto next = start.size() > 4 ? static_cast<unsigned char>(start[4]) : ' ';
        return !std::isalnum(next) && next != '_';
    }

    void Send(const char* sql, const std::vector<const char*>& parameters) {
        if (!Pq().PQsendQueryParams(connection_, sql, static_cast<int>(parameters.size()), nullptr,
                                    parameters.data(), nullptr, nullptr, 0))
            FailToSend();
        ++pending_;
    }

    // Has the server send what it has and hands every result of the next
    // query in the pipeline to `take`.
    template <typename Take>
    void ReadQuery(Take take) {
        if (!Pq().PQsendFlushRequest(connection_) || Pq().PQflush(connection_) != 0) FailToSend();
        while (Result result{Pq().PQgetResult(connection_)}) take(result.get());
        --pending_;
    }

    void TakeCheck(const PGresult* result, std::size_t statement) {
        const ExecStatusType status = Pq().PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_PIPELINE_ABORTED || error_) return;
        if (ErrorOf(connection_, result).State != kDivisionByZero) {
            RecordError(result);
            return;
        }
        RecordClientError("the batch changed the user it runs as");
        userChanged_ = SqlDiagnostic{
            "The batch may not change the user it runs as: after its statement " + std::to_string(statement) +
                " the session no longer ran as " + held_->Current + " (logged in as " + held_->Session +
                "). Nothing of the batch is kept.",
            kErrorUserChanged, "42501"};
    }

    // After a failure nothing of the batch is kept, even where the server saw
    // none (a COPY refused here): it is rolled back before the sync, and a
    // transaction block the batch opened is ended after it.
    void EndPipeline() {
        if (error_) Send("ROLLBACK", {});
        Synchronise();
        if (error_) EndTransactionBlock();
    }

    // Sends the sync (which sends what is still buffered), reads and drops
    // what the queries not yet read still owe, then the sync's own result.
    void Synchronise() {
        if (!Pq().PQpipelineSync(connection_)) FailToSend();
        for (; pending_ > 0; --pending_) DrainQuery();
        const Result sync{Pq().PQgetResult(connection_)};
        if (!sync || Pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !Pq().PQexitPipelineMode(connection_))
            FailToSend();
    }

    // A transaction block the failed batch opened (and which the sync left
    // open or failed) is rolled back, so the session goes on clean.
    void EndTransactionBlock() {
        if (Pq().PQtransactionStatus(connection_) != PQTRANS_IDLE) Result{Pq().PQexec(connection_, "ROLLBACK")};
    }

    // Stops a held batch whose reading failed: the statement under way is
    // cancelled, what is still owed is read and dropped, and the pipeline
    // ends with its sync, so nothing is kept and the session stays usable.
    void AbandonPipeline() noexcept {
        incoming_.reset();
        results_.clear();
        CancelRunningQuery(connection_);
        try {
            Send("ROLLBACK", {});
            Synchronise();
            EndTransactionBlock();
        } catch (...) {
            // The failure under way is the one reported.
        }
    }

    [[noreturn]] void FailToSend() {
        Fail({DiagnosticOf(connection_, ErrorOf(connection_, nullptr), kWhileExecuting)}, "Execute");
    }

    void DescribeResults() {
        std::set<Oid> tables;
        for (const HeldResult& result : results_)
            for (const ColumnSource& source : result.Sources)
                if (source.IsTableColumn()) tables.insert(source.Table);
        const NotNullLookup lookup = LookUpNotNull(connection_, tables);
        for (HeldResult& result : results_) Describe(result, lookup.Columns);
    }

    static void Describe(HeldResult& result, const std::set<std::pair<Oid, int>>& notNull) {
        for (const ColumnSource& source : result.Sources)
            result.Columns.push_back(
                DescribeColumn(source, source.IsTableColumn() && notNull.count({source.Table, source.TableColumn})));
    }

    void Take(PGresult* result) {
        switch (Pq().PQresultStatus(result)) {
            case PGRES_SINGLE_TUPLE:
                if (error_) return;
                if (!incoming_) StartRows(result);
                AppendRow(result);
                return;
            case PGRES_TUPLES_OK:
                if (error_) return;
                if (!incoming_) StartRows(result);
                FinishRows();
                return;
            case PGRES_COMMAND_OK:
                if (!error_) AddStatementResult(RowsAffectedOfTag(Pq().PQcmdStatus(result)));
                return;
            case PGRES_EMPTY_QUERY:
                if (!error_) AddStatementResult(-1);
                return;
            case PGRES_COPY_IN:
                // Ending the copy with a message makes the server fail the batch.
                if (Pq().PQputCopyEnd(connection_, "COPY FROM STDIN cannot run through Pellora") < 0) StopCopy();
                return;
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                RecordClientError("COPY TO STDOUT cannot run through Pellora");
                StopCopy();
                return;
            default: RecordError(result); return;
        }
    }

    void StartRows(const PGresult* result) {
        incoming_.emplace();
        const int count = Pq().PQnfields(result);
        for (int i = 0; i < count; ++i) {
            incoming_->Sources.push_back(ColumnSourceOf(result, i));
            incoming_->Rows.AddColumn(Column{});
        }
    }

    void AppendRow(const PGresult* result) {
        IncomingRows& rows = *incoming_;
        if (rows.Sources.empty()) return;
        const bool tracking = !throughCursor_ || rows.RowCount < kPsqlOdbcCursorRows;
        const std::int64_t bytes = AppendValues(result, rows.Sources, rows.Rows, tracking);
        ++rows.RowCount;
        budget_.Charge(bytes);
        rows.Bytes += bytes;
    }

    // Appends the one row of `result` in the driver's forms; returns what it
    // is charged.
    std::int64_t AppendValues(const PGresult* result, std::vector<ColumnSource>& sources, RowSet& target,
                              bool tracking) {
        std::int64_t bytes = kCellOverhead * static_cast<std::int64_t>(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const int column = static_cast<int>(i);
            if (Pq().PQgetisnull(result, 0, column)) {
                target.AppendNull();
                continue;
            }
            ColumnSource& source = sources[i];
            const std::string_view raw(Pq().PQgetvalue(result, 0, column),
                                       static_cast<std::size_t>(Pq().PQgetlength(result, 0, column)));
            if (tracking && source.Tracked) TrackValue(source, raw);
            const std::string_view value = OdbcValueText(source.Form, raw, scratch_);
            target.AppendValue(value);
            bytes += static_cast<std::int64_t>(value.size());
        }
        target.EndRow();
        return bytes;
    }

    void FinishRows() {
        IncomingRows rows = std::move(*incoming_);
        incoming_.reset();
        if (rows.Sources.empty()) {
            // A SELECT of no columns is, to ODBC, a statement without rows.
            AddStatementResult(-1);
            return;
        }
        HeldResult result;
        result.Sources = std::move(rows.Sources);
        result.Rows = std::move(rows.Rows);
        result.Bytes = rows.Bytes;
        results_.push_back(std::move(result));
    }

    void AddStatementResult(std::int64_t rowsAffected) {
        HeldResult result;
        result.RowsAffected = rowsAffected;
        results_.push_back(std::move(result));
    }

    void RecordError(const PGresult* result) {
        if (error_) return;
        error_ = ErrorOf(connection_, result);
        // A lone SELECT that fails after its first block of rows fails, under
        // psqlODBC, when those rows are fetched; its columns are known by then.
        deferred_ = throughCursor_ && results_.empty() && incoming_ && incoming_->RowCount >= kPsqlOdbcCursorRows;
        if (deferred_ && !incoming_->Sources.empty()) {
            HeldResult columnsOnly;
            columnsOnly.Sources = std::move(incoming_->Sources);
            results_.push_back(std::move(columnsOnly));
        }
        incoming_.reset();
    }

    void RecordClientError(const char* text) {
        if (error_) return;
        error_ = ServerError{"", text};
        deferred_ = false;
        incoming_.reset();
    }

    // Reads and drops the data of a COPY that came back to the client.
    void StopCopy() {
        CancelRunningQuery(connection_);
        char* buffer = nullptr;
        while (Pq().PQgetCopyData(connection_, &buffer, 0) > 0) Pq().PQfreemem(buffer);
    }

    // The batch failed: nothing of it is kept, and a failure that psqlODBC
    // would give at the fetch waits for it.
    void Conclude() {
        if (userChanged_) {
            results_.clear();
            Fail({*userChanged_}, "Execute");
        }
        if (!deferred_) {
            results_.clear();
            Fail({DiagnosticOf(connection_, *error_, kWhileExecuting)}, "Execute");
        }
    }

    void RaiseDeferredError() {
        if (!deferred_) return;
        deferred_ = false;
        results_.clear();
        Fail({DiagnosticOf(connection_, *error_, kWhileFetching)}, "Fetch");
    }

    [[noreturn]] void Fail(std::vector<SqlDiagnostic> diagnostics, const char* operation) {
        errors_ = std::move(diagnostics);
        RaiseClientFailure(errors_, operation);
    }

    // Stops a batch whose reading failed (its result too large): the server
    // is told to cancel it, and what it still sends is read and dropped, so
    // the connection stays usable.
    void Abandon() noexcept {
        streaming_ = false;
        incoming_.reset();
        results_.clear();
        CancelRunningQuery(connection_);
        DrainQuery();
    }

    // Reads and drops the results of one query (the whole batch outside a pipeline).
    void DrainQuery() noexcept {
        while (Result result{Pq().PQgetResult(connection_)}) {
            const ExecStatusType status = Pq().PQresultStatus(result.get());
            if (status == PGRES_COPY_IN && Pq().PQputCopyEnd(connection_, "cancelled") < 0) break;
            if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) StopCopy();
        }
    }

    PGconn* connection_;
    std::vector<SqlDiagnostic>& errors_;
    ResultBudget budget_;
    bool throughCursor_;
    std::vector<HeldResult> results_;
    std::size_t current_ = 0;
    std::size_t nextRow_ = 0;
    std::optional<IncomingRows> incoming_;
    std::optional<ServerError> error_;
    bool deferred_ = false;
    const PgConnection::HeldUser* held_;
    LookupElsewhere elsewhere_;
    bool readWhole_ = false;  // the second session could not describe the result
    bool streaming_ = false;  // the session still owes rows of the current result
    std::size_t pending_ = 0;  // queries sent into the pipeline and not read to their end
    std::optional<SqlDiagnostic> userChanged_;
    // Decoded values are written here first, its room kept from row to row.
    std::string scratch_;
    const std::vector<Column> noColumns_;
};

// The session settings psqlODBC makes, and the command time-out.
std::string SessionOptions(int commandTimeout) {
    std::string options = "-c DateStyle=ISO -c extra_float_digits=2";
    if (commandTimeout >= 0)
        options += " -c statement_timeout=" + std::to_string(static_cast<std::int64_t>(commandTimeout) * 1000);
    return options;
}

}  // namespace

void PgConnection::Finish::operator()(pg_conn* connection) const { Pq().PQfinish(connection); }

PgConnection::PgConnection(ConnectionTarget target) : target_(std::move(target)) {}

PgConnection::~PgConnection() { Close(); }

void PgConnection::Open(const SqlTimeouts& timeouts) {
    Close();
    timeouts_ = timeouts;
    errors_.clear();
    std::unique_ptr<pg_conn, Finish> connection = StartSession();
    if (!connection) {
        errors_ = {{"The PostgreSQL client could not start a connection.", kPsqlOdbcConnectFailed, "08001"}};
        RaiseClientFailure(errors_, "Open");
    }
    if (Pq().PQstatus(connection.get()) != CONNECTION_OK) {
        errors_ = {{ToValidUtf8(Pq().PQerrorMessage(connection.get())), kPsqlOdbcConnectFailed, "08001"}};
        RaiseClientFailure(errors_, "Open");
    }
    connection_ = std::move(connection);
}

std::unique_ptr<pg_conn, PgConnection::Finish> PgConnection::StartSession() const {
    ConnectionKeys keys = LibpqConnectionKeywords(target_);
    if (timeouts_.Connection >= 0) keys.emplace_back("connect_timeout", std::to_string(timeouts_.Connection));
    keys.emplace_back("options", SessionOptions(timeouts_.Command));
    std::unique_ptr<pg_conn, Finish> connection(ConnectWithKeywords(keys));
    if (connection) Pq().PQsetNoticeProcessor(connection.get(), IgnoreNotice, nullptr);
    return connection;
}

void PgConnection::Close() {
    connection_.reset();
    held_.reset();
}

pg_conn* PgConnection::RequireOpen(const char* operation) {
    if (!connection_)
        throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", operation), "The connection is not open.");
    return connection_.get();
}

pg_conn* PgConnection::RequireLive(const char* operation) {
    RequireOpen(operation);
    if (Pq().PQstatus(connection_.get()) == CONNECTION_BAD) {
        errors_ = {{std::string(operation) + " unable due to the connection lost", kPsqlOdbcConnectionLost, "08S01"}};
        RaiseClientFailure(errors_, operation);
    }
    return connection_.get();
}

void PgConnection::SetDefaultDatabase(const std::string& database) {
    RequireOpen("SetDefaultDatabase");
    target_.Database = database;
    Open(timeouts_);
}

std::unique_ptr<SqlBatch> PgConnection::Execute(std::string_view sql) {
    PGconn* connection = RequireLive("Execute");
    errors_.clear();
    const LookupElsewhere elsewhere = [this](const std::set<Oid>& tables) -> std::optional<NotNullLookup> {
        try {
            const std::unique_ptr<pg_conn, Finish> side = StartSession();
            if (!side || Pq().PQstatus(side.get()) != CONNECTION_OK) return std::nullopt;
            return LookUpNotNull(side.get(), tables);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    return std::make_unique<PgBatch>(connection, sql, target_.MaxResultBytes, errors_, held_ ? &*held_ : nullptr,
                                     elsewhere);
}

void PgConnection::HoldUser() {
    PGconn* connection = RequireLive("HoldUser");
    const Result login{Pq().PQexec(connection, SuperuserLoginStatement().c_str())};
    const Result users{Pq().PQexec(connection, "select current_user, session_user")};
    for (const Result* result : {&login, &users}) {
        if (*result && Pq().PQresultStatus(result->get()) == PGRES_TUPLES_OK && Pq().PQntuples(result->get()) == 1)
            continue;
        errors_ = {DiagnosticOf(connection, ErrorOf(connection, result->get()), kWhileExecuting)};
        RaiseClientFailure(errors_, "HoldUser");
    }
    if (std::string_view(Pq().PQgetvalue(login.get(), 0, 0)) != "0") {
        errors_ = {{"The login " + std::string(Pq().PQgetvalue(login.get(), 0, 1)) +
                        " is a superuser or a member of one, so a batch could leave the calling user's rights: "
                        "with ForceSetUser, log in as a role without superuser rights that is a member of each "
                        "calling user's role.",
                    kErrorSuperuserLogin, "42501"}};
        RaiseClientFailure(errors_, "HoldUser");
    }
    held_ = HeldUser{Pq().PQgetvalue(users.get(), 0, 0), Pq().PQgetvalue(users.get(), 0, 1)};
}

void PgConnection::CallProcedure(const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& parameters) {
    PGconn* connection = RequireLive("CallProcedure");
    errors_.clear();
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& [parameter, value] : parameters) {
        if (CountValidCharacters(value) > kMaxParameterCharacters)
            throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "CallProcedure"),
                               "The value of parameter " + parameter + " is longer than 4000 characters.");
        // A text parameter ends at its first NUL: refused rather than cut short.
        if (value.find('\0') != std::string::npos)
            throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "CallProcedure"),
                               "The value of parameter " + parameter + " contains a NUL character.");
        names.push_back(parameter);
        values.push_back(ToValidUtf8(value));
    }
    const std::string sql =
        ProcedureCallStatement(SqlDialect::PostgreSQL, name, names, ParameterMarkers::Numbered);
    std::vector<const char*> pointers;
    for (const std::string& value : values) pointers.push_back(value.c_str());
    // Untyped parameters, as psqlODBC binds text: the server infers each type.
    const Result result{Pq().PQexecParams(connection, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                                     pointers.data(), nullptr, nullptr, 0)};
    const ExecStatusType status = result ? Pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    errors_ = {DiagnosticOf(connection, ErrorOf(connection, result.get()), kWhileExecuting)};
    RaiseClientFailure(errors_, "CallProcedure");
}

void PgConnection::CallFunction(const std::string& name, const std::vector<std::string>& arguments) {
    PGconn* connection = RequireLive("CallFunction");
    errors_.clear();
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "CallFunction"),
                               "An argument of " + name + " contains a NUL character.");
        pointers.push_back(argument.c_str());
    }
    const std::string sql =
        FunctionCallStatement(SqlDialect::PostgreSQL, name, arguments.size(), ParameterMarkers::Numbered);
    const Result result{Pq().PQexecParams(connection, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                                          pointers.data(), nullptr, nullptr, 0)};
    const ExecStatusType status = result ? Pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    errors_ = {DiagnosticOf(connection, ErrorOf(connection, result.get()), kWhileExecuting)};
    RaiseClientFailure(errors_, "CallFunction");
}

void PgConnection::RunSimple(const char* sql, const char* operation) {
    PGconn* connection = RequireLive(operation);
    const Result result{Pq().PQexec(connection, sql)};
    if (result && Pq().PQresultStatus(result.get()) == PGRES_COMMAND_OK) return;
    errors_ = {DiagnosticOf(connection, ErrorOf(connection, result.get()), kWhileExecuting)};
    RaiseClientFailure(errors_, operation);
}

void PgConnection::BeginTransaction() { RunSimple("BEGIN", "BeginTransaction"); }
void PgConnection::Commit() { RunSimple("COMMIT", "Commit"); }
void PgConnection::Rollback() { RunSimple("ROLLBACK", "Rollback"); }

}  // namespace pellora
