/*
 * Runs query text on whichever backend the settings choose and hands the results to a sink one at
 * a time. A login is stored first; each public query call then opens its own connection, and those
 * that take a database and a user select the database before switching the user. ExecSQL records
 * the stage it has reached, and BatchRows changes that stage while the sink pulls rows, so that
 * ReportFailure can word an error by where it arose. One byte budget covers all the rows that a
 * call fetches.
 */
#include "server/query/MSSQL.h"

#include "common/HexText.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "common/WipeSecret.h"
#include "server/results/MetaData.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <limits>

namespace pellora {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kMetaDataAdvice =
    "Meta data has to be embedded in a comment block delimited by /* and */. Each element in the comment has to be a "
    "valid xml tag:. Example /*<title>My title</title>*/.";
constexpr const char* kDataAccessAdvice =
    "Pellora requires MDAC 2.5 or later installed on the SQL Server. Try upgrading or reinstalling MDAC libraries.";
constexpr const char* kTimeoutAdvice =
    "The error indicates that the timeout value is set too low. You can adjust this setting using the configuration "
    "tool for Pellora, or you can override the timeout for this particular query by passing @Timeout parameter to "
    "sp_sendPLR.";
// UniqueColumnName's error message spells this bound out as "999", so the two change together.
constexpr int kMaxNumberedNames = 999;
// The result index is a 16-bit count.
constexpr std::int32_t kMaxResultIndex = std::numeric_limits<std::int16_t>::max();

// Out-of-range counts stick at the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647, while -1 stays -1.
std::int32_t ToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Runs a statement that returns nothing the caller needs, through all its results.
void RunStatement(SqlConnection& connection, const std::string& sql) {
    // The results are stepped through to the end, so an error that belongs to a later one still
    // surfaces here and nothing is left pending for the next statement.
    std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
    while (batch->HasResult()) batch->NextResult();
}

// The bare name of a bracket-delimited SQL Server name, for servers that take
// the name itself.
std::string UndelimitedName(const std::string& name) {
    // The delimiters are dropped by starting at 1 and stopping before the last character, and each
    // "]" skips its double: "[a]]b]" gives "a]b".
    const std::string quoted = QuoteSqlServerName(name);
    std::string bare;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        bare += quoted[i];
        if (quoted[i] == ']') ++i;
    }
    return bare;
}

// Takes the name itself if it is free in the target, otherwise the first free number after it: a
// second "ID" becomes "ID1", a third "ID2". Unnamed columns become "Col", "Col1" and so on.
std::string UniqueColumnName(const RowSet& target, const std::string& sourceName) {
    const std::string name = sourceName.empty() ? "Col" : sourceName;
    if (!target.FindColumn(name)) return name;
    for (int suffix = 1; suffix <= kMaxNumberedNames; ++suffix) {
        std::string candidate = name + std::to_string(suffix);
        if (!target.FindColumn(candidate)) return candidate;
    }
    throw PelloraError(kErrorColumnNamesExhausted, ServerSource("MSSQL", "CopyRecordset"),
                       "The column " + name + " cannot be added: the names " + name + "1 to " + name +
                           "999 are all taken.");
}

// Columns are added one by one, so each name is checked against those just added as well as any
// the target had. The loop works on copies, which leaves the source's columns as they were.
void AddUniqueColumns(const std::vector<Column>& columns, RowSet& target) {
    for (Column column : columns) {
        column.Name = UniqueColumnName(target, column.Name);
        if (column.DefinedSize == 0) column.DefinedSize = 1;
        target.AddColumn(std::move(column));
    }
}

// Needs at least one column. A null gives empty text, and binary bytes are written as hexadecimal:
// the bytes 01 AF give "0x01AF".
std::string TextOfFirstColumn(const RowSet& rows, std::size_t row) {
    const Cell cell = rows.At(row, 0);
    if (cell.IsNull) return {};
    if (!IsBinaryKind(rows.Columns()[0].Kind)) return std::string(cell.Value);
    return "0x" + HexOf(cell.Value, HexDigits::Upper);
}

}  // namespace

// Matches anywhere in the text, without regard to case or word limits: the token "drop" is also
// found in "raindrops". An empty token list prohibits nothing.
bool ContainsProhibitedToken(std::string_view text, const std::vector<std::string>& tokens) {
    const std::string haystack = LowerText(text);
    for (const std::string& token : tokens) {
        const std::string_view trimmed = TrimSpaces(token);
        // A trailing or doubled comma in the setting gives an empty token,
        // which would otherwise match every text.
        if (trimmed.empty()) continue;
        if (haystack.find(LowerText(trimmed)) != std::string::npos) return true;
    }
    return false;
}

// The target should come without columns: each row receives just the source's cells, which would
// not line up with columns that were already there.
void CopyRecordset(const RowSet& source, RowSet& target) {
    AddUniqueColumns(source.Columns(), target);
    for (std::size_t row = 0; row < source.RowCount(); ++row) {
        for (std::size_t column = 0; column < source.ColumnCount(); ++column) {
            const Cell cell = source.At(row, column);
            if (cell.IsNull)
                target.AppendNull();
            else
                target.AppendValue(cell.Value);
        }
        target.EndRow();
    }
    // Rewinds the target, so a reader starts at its first row and not where the filling stopped.
    target.MoveFirst();
}

// One line for each error, the description followed by the server's own number, with no line break
// after the last. Without a connection the text is empty, so a caller need not test for one.
std::string ListProviderErrors(const SqlConnection* connection) {
    if (!connection) return {};
    std::string text;
    for (const SqlDiagnostic& error : connection->Errors()) {
        if (!text.empty()) text += kCrLf;
        text += error.Description + " " + std::to_string(error.NativeNumber);
    }
    return text;
}

MSSQL::MSSQL(ClientSettings settings) : settings_(std::move(settings)) {}

MSSQL::~MSSQL() = default;

void MSSQL::SetTrustedConnection(const std::string& SqlServer) {
    // Emptied first: assigning over the old login could leave its password in
    // memory given back uncleared.
    login_.reset();
    login_.emplace(IntegratedLogin(SqlServer));
}

void MSSQL::SetSqlConnection(const std::string& SqlServer, const std::string& Username, const std::string& Password) {
    // Should building the new login fail, none is left, and ExecSQL then refuses to run instead of
    // using the old one.
    login_.reset();
    login_.emplace(SqlLogin(SqlServer, Username, Password));
}

// For the caller's information: Connect does not read this text but maps the stored login itself.
std::string MSSQL::ConnectionString() const { return login_ ? OleDbConnectionString(*login_) : std::string(); }

// Opens a new connection on each call and gives it to the caller. A database or user selected on
// one connection therefore does not carry over to the next call.
std::unique_ptr<SqlConnection> MSSQL::Connect(const SqlTimeouts& timeouts) const {
    // Without a login only ExecSQL refuses (50040); the other calls reach the
    // settings' data source with no user.
    const ConnectionLogin noLogin;
    std::unique_ptr<SqlConnection> connection = CreateConnection(MapConnection(login_ ? *login_ : noLogin, settings_));
    connection->Open(timeouts);
    return connection;
}

// An empty name keeps the database the connection opened with. Callers run this before SwitchUser,
// so the database is selected with the login's own rights rather than the switched user's.
void MSSQL::UseDatabase(const std::string& DbUse, SqlConnection& connection) {
    if (DbUse.empty()) return;
    switch (connection.Dialect()) {
        case SqlDialect::SqlServer: RunStatement(connection, UseDatabaseStatement(DbUse)); return;
        // A PostgreSQL session is bound to one database and has no USE statement, so the
        // connection object handles the change, given the name without brackets.
        case SqlDialect::PostgreSQL: connection.SetDefaultDatabase(UndelimitedName(DbUse)); return;
        case SqlDialect::SQLite: connection.SetDefaultDatabase(DbUse); return;
        case SqlDialect::MariaDB: RunStatement(connection, MariaDbUseStatement(UndelimitedName(DbUse))); return;
    }
}

// An empty user keeps the login's own identity. The switch lasts beyond this statement, so it
// comes after all that needs the login's rights.
void MSSQL::SwitchUser(const std::string& User, SqlConnection& connection) {
    if (User.empty()) return;
    const SqlDialect dialect = connection.Dialect();
    RunStatement(connection, SwitchUserStatement(dialect, User));
    // SQL Server's switch cannot be reverted by the batch; a PostgreSQL role
    // can be left, so the session is held to it.
    if (holdUser_ && dialect != SqlDialect::SqlServer) connection.HoldUser();
}

// Every way of finding nothing gives kNotAvailable: an SQLite backend, no row, no EventInfo column
// or a null in it. Failures to connect or to query are still raised.
std::string MSSQL::GetCallingSQL(std::int32_t SPID) {
    std::unique_ptr<SqlConnection> connection = Connect({});
    const SqlDialect dialect = connection->Dialect();
    // An embedded database has no other server processes.
    if (dialect == SqlDialect::SQLite) return kNotAvailable;
    ResultBudget budget(settings_.MaxResultBytes);
    const RowSet rows = QueryRowSet(*connection, CallingSqlStatement(dialect, SPID), budget);
    connection->Close();
    // The column is looked up by name, so the statement for each dialect has to call its result
    // column EventInfo.
    const std::optional<std::size_t> column = rows.FindColumn("EventInfo");
    if (rows.RowCount() == 0 || !column) return kNotAvailable;
    const Cell cell = rows.At(0, *column);
    return cell.IsNull ? std::string(kNotAvailable) : std::string(cell.Value);
}

// Runs only the text between the sql tags of the source and joins the first column of its rows
// with semicolons; further columns are ignored.
std::string MSSQL::GetList(const std::string& source, const std::string& DbUse, const std::string& User,
                           const std::vector<std::string>& arProhibitedTokens) {
    const std::string query = ExtractBetween("<sql>", source, "</sql>");
    // Checked before connecting, so a refused query never reaches the server.
    if (ContainsProhibitedToken(query, arProhibitedTokens))
        throw PelloraError(kErrorProhibitedToken, ServerSource("MSSQL", "GetList"), "Query contains a prohibited token");
    std::unique_ptr<SqlConnection> connection = Connect({});
    UseDatabase(DbUse, *connection);
    SwitchUser(User, *connection);
    ResultBudget budget(settings_.MaxResultBytes);
    const RowSet rows = QueryRowSet(*connection, query, budget);
    // The rows are already held in memory, so the connection can go before the list is built.
    connection->Close();

    std::string list;
    // A statement without result columns has no column 0 for TextOfFirstColumn to read.
    if (rows.ColumnCount() == 0) return list;
    // Each value brings its own semicolon and the last one is taken off again. A null keeps its
    // place: the rows a, null, b give "a;;b".
    for (std::size_t row = 0; row < rows.RowCount(); ++row) list += TextOfFirstColumn(rows, row) + ";";
    if (!list.empty() && list.back() == ';') list.pop_back();
    return list;
}

// The statement depends on the dialect, which is asked of the open connection; the names come from
// its first column.
std::vector<std::string> MSSQL::GetDatabaseList() {
    std::unique_ptr<SqlConnection> connection = Connect({});
    ResultBudget budget(settings_.MaxResultBytes);
    const RowSet rows = QueryRowSet(*connection, DatabaseListStatement(connection->Dialect()), budget);
    connection->Close();
    std::vector<std::string> names;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) names.push_back(TextOfFirstColumn(rows, row));
    return names;
}

// The rows of the batch's current result as a sink reads them. Fetching is
// the run stage of ExecSQL, whatever the sink does in between.
class MSSQL::BatchRows : public ResultRows {
public:
    // Keeps references to the batch, the budget and the stage, so it must not outlive them. The
    // columns are made unique once here, and every row set handed out shares these names.
    BatchRows(SqlBatch& batch, ResultBudget& budget, Stage& stage) : batch_(batch), budget_(budget), stage_(stage) {
        AddUniqueColumns(batch.Columns(), shape_);
    }

    const std::vector<Column>& Columns() const override { return shape_.Columns(); }

    // Gives the rows that are left, so after some calls of NextBlock it does not repeat theirs.
    // Once all are read it gives a set with columns and no rows, not null.
    std::shared_ptr<RowSet> TakeAll() override {
        std::shared_ptr<RowSet> rows = FreshRowSet();
        Fetching fetching(stage_);
        if (!exhausted_) batch_.FetchAll(*rows, budget_);
        exhausted_ = true;
        rows->MoveFirst();
        read_ += rows->RowCount();
        return rows;
    }

    // Fetches until either limit is reached, and null means that no rows are left. The byte size
    // is tested before each row, so the last row may pass it: with a hint of 1000 and rows of 400
    // bytes, the block ends at 1200.
    std::unique_ptr<RowSet> NextBlock(std::size_t rowLimit, std::size_t byteHint) override {
        std::unique_ptr<RowSet> rows = FreshRowSet();
        Fetching fetching(stage_);
        // A client may start over when asked for a row after the last.
        while (!exhausted_ && rows->RowCount() < rowLimit && rows->ValueBytes() < byteHint)
            exhausted_ = !batch_.FetchRow(*rows, budget_);
        if (rows->RowCount() == 0) return nullptr;
        read_ += rows->RowCount();
        return rows;
    }

    std::size_t RowsRead() const override { return read_; }

private:
    // The run stage while rows are fetched, the sink's stage again after; a
    // failure to fetch leaves the run stage for the report.
    class Fetching {
    public:
        explicit Fetching(Stage& stage) : stage_(stage), before_(stage) { stage_ = Stage::Run; }
        // While an exception unwinds, the stage stays at Run, so ReportFailure blames the query
        // even though the sink had asked for the rows. After a normal fetch the sink's own stage
        // returns.
        ~Fetching() {
            if (std::uncaught_exceptions() == 0) stage_ = before_;
        }
        Fetching(const Fetching&) = delete;
        Fetching& operator=(const Fetching&) = delete;

    private:
        Stage& stage_;
        Stage before_;
    };

    // The names in shape_ are already unique, so the columns are added as they are.
    std::unique_ptr<RowSet> FreshRowSet() const {
        auto rows = std::make_unique<RowSet>();
        for (const Column& column : shape_.Columns()) rows->AddColumn(column);
        return rows;
    }

    SqlBatch& batch_;
    ResultBudget& budget_;
    Stage& stage_;
    RowSet shape_;
    std::size_t read_ = 0;
    // Set when a fetch finds no more rows; from then on the batch is not asked again.
    bool exhausted_ = false;
};

// The stage is set before each step, because the handlers below learn from it alone where a
// failure arose. True means that the sink holds a usable output, which includes an error echoed
// into it; false means that error_ describes the failure.
bool MSSQL::ExecSQL(const std::string& Query, const ExecOptions& options, ResultSink& sink) {
    error_.Clear();
    Stage stage = Stage::General;
    std::unique_ptr<SqlConnection> connection;
    std::unique_ptr<SqlBatch> batch;  // released before the connection
    try {
        if (!login_)
            throw PelloraError(kErrorConnectionStringNotSet, ServerSource("MSSQL", "ExecSQL"),
                               "Connection string not set");
        sink.BeginBatch();

        stage = Stage::MetaData;
        // Parsed before connecting, so malformed meta data is reported without opening a
        // connection.
        MetaDataRows metaData = ParseQueryMetaData(Query);

        // The client library is linked in: there is nothing to create apart
        // from the connection object, which the connection stage makes from
        // the login.
        stage = Stage::Connection;
        // Any negative timeout becomes -1, as -30 does; zero and positive values pass unchanged.
        const int timeout = options.Timeout < 0 ? -1 : options.Timeout;
        connection = Connect({timeout, timeout});

        stage = Stage::DatabaseContext;
        UseDatabase(options.DbUse, *connection);
        stage = Stage::UserContext;
        SwitchUser(options.User, *connection);

        stage = Stage::Run;
        // Made once outside the loop, so the limit applies to all the batch's results together,
        // not to each one.
        ResultBudget budget(settings_.MaxResultBytes);
        batch = connection->Execute(Query);
        ResultHeader header;
        while (batch->HasResult()) {
            stage = Stage::Run;
            header.RowsAffected = ToInt32(batch->RowsAffected());
            header.MetaData = metaData.Current();
            std::optional<BatchRows> rows;
            // A result that only counts rows has no BatchRows, and the sink receives a null
            // pointer for it.
            if (batch->HasRows()) rows.emplace(*batch, budget, stage);

            stage = Stage::Output;
            sink.AddResult(header, rows ? &*rows : nullptr);
            // Advances for every result, with or without rows, so the meta data blocks pair with
            // the results by position.
            metaData.MoveNext();

            stage = Stage::Run;
            // The reader refers to the batch's current result, so it is dropped before the batch
            // moves to the next.
            rows.reset();
            batch->NextResult();
            if (header.Index == kMaxResultIndex)
                throw PelloraError(kErrorResultIndexOverflow, ServerSource("MSSQL", "ExecSQL"),
                                   "Overflow: the batch yields more than " + std::to_string(kMaxResultIndex - 1) +
                                       " results.");
            ++header.Index;
        }

        stage = Stage::Output;
        sink.EndBatch();

        stage = Stage::General;
        batch.reset();
        connection->Close();
        return true;
    } catch (const PelloraError& failure) {
        // The batch goes first because it depends on the connection, which is kept open so that
        // ReportFailure can still list its errors.
        batch.reset();
        return ReportFailure(stage, failure, Query, options, sink, connection.get());
    } catch (const std::exception& failure) {
        batch.reset();
        // Other exceptions get a number of their own here and then follow the same path as
        // Pellora's errors.
        const PelloraError wrapped(kErrorClientLayer, ServerSource("MSSQL", "ExecSQL"), failure.what());
        return ReportFailure(stage, wrapped, Query, options, sink, connection.get());
    }
}

// Either echoes the failure into the output and returns true, or fills error_ by stage and returns
// false. Failures in the general and meta data stages are not echoed, even when echoing is asked
// for.
bool MSSQL::ReportFailure(Stage stage, const PelloraError& failure, const std::string& query,
                          const ExecOptions& options, ResultSink& sink, const SqlConnection* connection) {
    const std::string& dbUse = options.DbUse;
    const std::string& user = options.User;
    // The message from the lower layer, not text in lower case.
    const std::string& lower = failure.Description();
    const bool echoes = stage == Stage::Connection || stage == Stage::DatabaseContext ||
                        stage == Stage::UserContext || stage == Stage::Run || stage == Stage::Output;
    if (options.EchoError && echoes) {
        sink.AddEcho(lower);
        return true;
    }
    // The number stays that of the underlying failure, while the source always names ExecSQL,
    // whichever call raised it.
    error_.Number = failure.Number();
    error_.Source = ServerSource("MSSQL", "ExecSQL");
    switch (stage) {
        case Stage::General: error_.Description = WrapDescription("Unknown Error ", lower); break;
        case Stage::MetaData:
            error_.Description = WrapDescription("Could not extract meta data from the query text.", lower);
            error_.Details = kMetaDataAdvice;
            break;
        case Stage::DataAccessObjects:
            error_.Description = WrapDescription("Could not create ADO objects.", lower);
            error_.Details = kDataAccessAdvice;
            break;
        case Stage::Connection:
            error_.Description = WrapDescription("ADO connection to SQL Server could not be established.", lower);
            break;
        case Stage::DatabaseContext:
            error_.Description = WrapDescription("Could not switch the database context to database " + dbUse, lower);
            error_.Details = "SQL: " + ListProviderErrors(connection);
            break;
        case Stage::UserContext:
            error_.Description = WrapDescription("Could not switch the user context to username " + user, lower);
            error_.Details = "SQL: " + ListProviderErrors(connection);
            break;
        case Stage::Run:
            error_.Description = WrapDescription("Could not run SQL ", lower) + kCrLf + "SQL: " + query;
            // Recognised by wording, since the drivers' numbers differ: "Query timeout expired"
            // brings the advice, other failures of the run leave the details empty.
            if (LowerText(lower).find("timeout expired") != std::string::npos)
                error_.Details = std::string(kCrLf) + kTimeoutAdvice;
            break;
        case Stage::Output:
            error_.Description = "Could not generate SQL output ";
            error_.Details = "Error: " + lower + kCrLf;
            break;
    }
    return false;
}

}  // namespace pellora
