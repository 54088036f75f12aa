/*
 * Talks to a database through the ODBC driver manager: it opens a connection, runs batches and
 * parameterised calls on it, and turns failures into raised errors built from the driver's
 * diagnostics. Open has to succeed before a statement can run. Execute moves its statement handle
 * into an OdbcBatch, which describes the current result's columns, lets an OdbcRowReader fetch the
 * rows and steps on with NextResult. The batch owns a handle allocated on the connection and
 * writes into the connection's error list, so it must be gone before the connection closes.
 * CallProcedure and CallFunction keep their statement local and run through its results before
 * returning.
 */
#include "server/query/OdbcClient.h"
#include "server/query/OdbcRowReader.h"
#include "common/Utf8Text.h"

#include "common/Error.h"
#include "common/WipeSecret.h"
#include "server/query/ClientFailure.h"
#include "server/query/LibOdbc.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "common/TextEncoding.h"

#include <sqlext.h>

#include <algorithm>
#include <utility>

namespace pellora {
namespace {

// Serves CallProcedure both as the limit it checks and as the column size it binds. CallFunction
// sizes each argument by its value instead.
constexpr std::size_t kMaxParameterCharacters = 4000;

// Relies on SQLWCHAR being 16 bits wide, like char16_t. The pointer holds only until the string is
// resized, reassigned or moved.
SQLWCHAR* Wide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }


// Collects the diagnostic records of a handle, counting up from 1 until the driver manager has no
// more. They belong to the handle and are replaced by later calls on it, so read them before
// another ODBC call on that handle and before freeing it.
std::vector<SqlDiagnostic> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<SqlDiagnostic> diagnostics;
    if (handle == SQL_NULL_HANDLE) return diagnostics;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        std::u16string message(1024, u'\0');
        SQLRETURN rc = Odbc().SQLGetDiagRecW(type, handle, record, state, &native, Wide(message),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // The length excludes the terminator, so a message of 1024 or more characters was cut. One
        // of 1500 is read again into a buffer of 1501.
        if (rc == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(length) >= message.size()) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            rc = Odbc().SQLGetDiagRecW(type, handle, record, state, &native, Wide(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        message.resize(std::min(static_cast<std::size_t>(length), message.size()));
        const std::u16string stateText(reinterpret_cast<const char16_t*>(state), 5);
        diagnostics.push_back({Utf16ToUtf8(message), native, Utf16ToUtf8(stateText)});
    }
    return diagnostics;
}

// Expects the ODBC 3 type codes that Open asks for, such as SQL_TYPE_DATE. Driver-specific codes
// end up as Other; DescribeColumn keeps the raw code in DataType as well.
ColumnKind KindOfSqlType(SQLSMALLINT type) {
    switch (type) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR: return ColumnKind::Text;
        case SQL_LONGVARCHAR:
        case SQL_WLONGVARCHAR: return ColumnKind::LongText;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: return ColumnKind::Integer;
        case SQL_NUMERIC:
        case SQL_DECIMAL: return ColumnKind::Decimal;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: return ColumnKind::Float;
        case SQL_BIT: return ColumnKind::Boolean;
        case SQL_TYPE_DATE: return ColumnKind::Date;
        case SQL_TYPE_TIME: return ColumnKind::Time;
        case SQL_TYPE_TIMESTAMP: return ColumnKind::DateTime;
        case SQL_GUID: return ColumnKind::Guid;
        case SQL_BINARY:
        case SQL_VARBINARY: return ColumnKind::Binary;
        case SQL_LONGVARBINARY: return ColumnKind::LongBinary;
        default: return ColumnKind::Other;
    }
}

std::uint32_t FlagsOf(SQLSMALLINT type, SQLSMALLINT nullable) {
    std::uint32_t flags = 0;
    // A driver that cannot tell (SQL_NULLABLE_UNKNOWN) counts as nullable, so readers have to be
    // ready for NULL.
    if (nullable != SQL_NO_NULLS) flags |= kColumnNullable;
    if (type == SQL_CHAR || type == SQL_WCHAR || type == SQL_BINARY) flags |= kColumnFixedLength;
    if (type == SQL_LONGVARCHAR || type == SQL_WLONGVARCHAR || type == SQL_LONGVARBINARY) flags |= kColumnLong;
    return flags;
}

// The open row set and the way through the results of one executed batch.
class OdbcBatch : public SqlBatch {
public:
    // Expects a statement that has already been executed. Loading the first result here means that
    // a failure to describe it is raised out of Execute, before the caller holds a batch.
    OdbcBatch(OdbcHandle statement, SQLUINTEGER getDataExtensions, std::vector<SqlDiagnostic>& errors)
        : statement_(std::move(statement)), getDataExtensions_(getDataExtensions), errors_(errors) {
        LoadCurrent();
    }

    bool HasResult() const override { return hasResult_; }
    bool HasRows() const override { return !columns_.empty(); }
    std::int64_t RowsAffected() const override { return rowsAffected_; }
    const std::vector<Column>& Columns() const override { return columns_; }

    // A result without columns has no reader, so it gives false at once instead of asking the
    // driver for rows.
    bool FetchRow(RowSet& target, ResultBudget& budget) override {
        if (!hasResult_ || !reader_) return false;
        return reader_->ReadRow(target, budget);
    }

    // Drops the reader first, because its bindings belong to the result being left. SQL_NO_DATA is
    // tested before Check, which would treat it as a failure. When a later statement of the batch
    // has failed, Check raises and hasResult_ stays true, so the batch does not count as finished.
    void NextResult() override {
        if (!hasResult_) return;
        reader_.reset();
        const SQLRETURN rc = Odbc().SQLMoreResults(statement_.Get());
        if (rc == SQL_NO_DATA) {
            hasResult_ = false;
            columns_.clear();
            return;
        }
        Check(rc, "NextResult");
        LoadCurrent();
    }

private:
    // SQL_SUCCESS_WITH_INFO passes, so warnings and server messages do not stop a batch. The
    // callers go on as if the call had worked, which relies on RaiseClientFailure not returning.
    void Check(SQLRETURN rc, const char* operation) {
        if (SQL_SUCCEEDED(rc)) return;
        errors_ = ReadDiagnostics(SQL_HANDLE_STMT, statement_.Get());
        RaiseClientFailure(errors_, operation);
    }

    // Sorts the current result into one of two shapes. With no columns it is a statement such as
    // an UPDATE, and only the row count is kept; -1 stands when the driver gives none. With
    // columns, each is described before the reader is made, since the reader is built from the
    // finished list.
    void LoadCurrent() {
        columns_.clear();
        rowsAffected_ = -1;
        SQLSMALLINT count = 0;
        Check(Odbc().SQLNumResultCols(statement_.Get(), &count), "Execute");
        if (count == 0) {
            SQLLEN rows = -1;
            if (SQL_SUCCEEDED(Odbc().SQLRowCount(statement_.Get(), &rows))) rowsAffected_ = rows;
            return;
        }
        for (SQLSMALLINT i = 1; i <= count; ++i) columns_.push_back(DescribeColumn(static_cast<SQLUSMALLINT>(i)));
        // The callback captures this, so the batch must stay at its address while the reader
        // lives; Execute creates it on the heap.
        reader_ = std::make_unique<OdbcRowReader>(statement_.Get(), columns_, getDataExtensions_,
                                                  [this](SQLRETURN rc, const char* operation) { Check(rc, operation); });
    }

    Column DescribeColumn(SQLUSMALLINT number) {
        std::u16string name(256, u'\0');
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        auto describe = [&] {
            return Odbc().SQLDescribeColW(statement_.Get(), number, Wide(name), static_cast<SQLSMALLINT>(name.size()),
                                   &nameLength, &type, &size, &digits, &nullable);
        };
        SQLRETURN rc = describe();
        // A name that does not fit still counts as success, with the full length reported. A name
        // of 255 characters fits beside its terminator; one of 300 is described again with a
        // buffer of 301.
        if (SQL_SUCCEEDED(rc) && static_cast<std::size_t>(nameLength) >= name.size()) {
            name.assign(static_cast<std::size_t>(nameLength) + 1, u'\0');
            rc = describe();
        }
        Check(rc, "Execute");
        name.resize(std::min(static_cast<std::size_t>(nameLength), name.size()));

        Column column;
        column.Name = Utf16ToUtf8(name);
        column.DataType = type;
        column.Kind = KindOfSqlType(type);
        column.DefinedSize = static_cast<std::int64_t>(size);
        column.Flags = FlagsOf(type, nullable);
        column.Precision = static_cast<int>(NumericAttribute(number, SQL_DESC_PRECISION));
        column.Scale = static_cast<int>(NumericAttribute(number, SQL_DESC_SCALE));
        return column;
    }

    // A driver that does not supply the attribute yields 0 rather than an error, so a missing
    // precision or scale does not spoil the result.
    SQLLEN NumericAttribute(SQLUSMALLINT number, SQLUSMALLINT field) {
        SQLLEN value = 0;
        if (!SQL_SUCCEEDED(Odbc().SQLColAttributeW(statement_.Get(), number, field, nullptr, 0, nullptr, &value)))
            return 0;
        return value;
    }

    OdbcHandle statement_;
    SQLUINTEGER getDataExtensions_;
    // Refers to the connection's list, so diagnostics from fetching or stepping on show up there
    // too.
    std::vector<SqlDiagnostic>& errors_;
    std::vector<Column> columns_;
    std::int64_t rowsAffected_ = -1;
    bool hasResult_ = true;
    // Declared after the statement: it unbinds before the statement goes.
    std::unique_ptr<OdbcRowReader> reader_;
};

}  // namespace

// A failed allocation leaves no handle to question, so the diagnostics come from the parent: the
// connection for a statement, the environment for a connection. An environment has no parent and
// gets the fixed text.
OdbcHandle::OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!SQL_SUCCEEDED(Odbc().SQLAllocHandle(type, parent, &handle_))) {
        handle_ = SQL_NULL_HANDLE;
        std::vector<SqlDiagnostic> diagnostics;
        if (parent != SQL_NULL_HANDLE)
            diagnostics = ReadDiagnostics(type == SQL_HANDLE_STMT ? SQL_HANDLE_DBC : SQL_HANDLE_ENV, parent);
        if (diagnostics.empty()) diagnostics.push_back({"The ODBC driver manager could not allocate a handle.", 0, ""});
        RaiseClientFailure(diagnostics, "Open");
    }
}

OdbcHandle::~OdbcHandle() { Reset(); }

// The source is left empty, so that only one object frees the handle.
OdbcHandle::OdbcHandle(OdbcHandle&& other) noexcept
    : type_(other.type_), handle_(std::exchange(other.handle_, nullptr)) {}

OdbcHandle& OdbcHandle::operator=(OdbcHandle&& other) noexcept {
    if (this != &other) {
        Reset();
        type_ = other.type_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void OdbcHandle::Reset() {
    if (handle_ != SQL_NULL_HANDLE) Odbc().SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
}

OdbcConnection::OdbcConnection(ConnectionTarget target) : target_(std::move(target)) {}

OdbcConnection::~OdbcConnection() { Close(); }

// Must run while the handle is still alive: a local statement is freed as soon as the raised error
// leaves its method.
void OdbcConnection::Fail(const OdbcHandle& handle, const char* operation) {
    errors_ = ReadDiagnostics(handle.Type(), handle.Get());
    RaiseClientFailure(errors_, operation);
}

// Can be called again on an open connection, as SetDefaultDatabase does. The time-outs are kept
// for that reopening and for NewStatement.
void OdbcConnection::Open(const SqlTimeouts& timeouts) {
    Close();
    timeouts_ = timeouts;
    errors_.clear();
    environment_ = OdbcHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    // ODBC demands the version before a connection handle can be allocated on the environment.
    Odbc().SQLSetEnvAttr(environment_.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    connection_ = OdbcHandle(SQL_HANDLE_DBC, environment_.Get());
    // The login time-out takes effect only if set before connecting. A negative value leaves the
    // driver's default; 0 means no limit.
    if (timeouts.Connection >= 0)
        Odbc().SQLSetConnectAttrW(connection_.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeouts.Connection)), 0);

    std::string text = OdbcConnectionString(target_);
    std::u16string wide = Utf8ToUtf16(text);
    WipeSecret(text);
    const SQLRETURN rc = Odbc().SQLDriverConnectW(connection_.Get(), nullptr, Wide(wide),
                                           static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr,
                                           SQL_DRIVER_NOPROMPT);
    // Wiped before the result is examined, so that a failed login does not leave the connection
    // string behind either.
    WipeSecret(wide);
    if (!SQL_SUCCEEDED(rc)) {
        // Read before the handles are reset, since the diagnostics go with them. Fail is not used
        // here because the reset has to come between reading and raising.
        errors_ = ReadDiagnostics(SQL_HANDLE_DBC, connection_.Get());
        connection_.Reset();
        environment_.Reset();
        RaiseClientFailure(errors_, "Open");
    }
    connected_ = true;

    std::u16string name(256, u'\0');
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(Odbc().SQLGetInfoW(connection_.Get(), SQL_DBMS_NAME, Wide(name),
                                  static_cast<SQLSMALLINT>(name.size() * sizeof(char16_t)), &length))) {
        // SQLGetInfoW counts bytes, not characters: "PostgreSQL" is reported as 20 and cut to 10.
        name.resize(std::min(name.size(), static_cast<std::size_t>(length) / sizeof(char16_t)));
        dbmsName_ = Utf16ToUtf8(name);
    }
    // Zeroed first, so that a failed query reads as a driver without extensions when the row
    // reader gets the value.
    getDataExtensions_ = 0;
    Odbc().SQLGetInfoW(connection_.Get(), SQL_GETDATA_EXTENSIONS, &getDataExtensions_, sizeof getDataExtensions_, nullptr);
}

// Goes from the inside out, as ODBC requires: disconnect, free the connection, then the
// environment. It does nothing on a connection that was never opened or is already closed.
void OdbcConnection::Close() {
    if (connected_) Odbc().SQLDisconnect(connection_.Get());
    connected_ = false;
    connection_.Reset();
    environment_.Reset();
}

void OdbcConnection::RequireOpen(const char* operation) {
    if (!connected_)
        throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", operation), "The connection is not open.");
}

// The time-out belongs to the statement, so it is set afresh on each one. A negative value keeps
// the driver's default; 0 waits without limit.
OdbcHandle OdbcConnection::NewStatement() {
    OdbcHandle statement(SQL_HANDLE_STMT, connection_.Get());
    if (timeouts_.Command >= 0)
        Odbc().SQLSetStmtAttrW(statement.Get(), SQL_ATTR_QUERY_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeouts_.Command)), 0);
    return statement;
}

// On PostgreSQL this replaces the whole session, so settings made in it, a switched user or an
// open transaction are lost. Choose the database before anything else that is bound to the
// session.
void OdbcConnection::SetDefaultDatabase(const std::string& database) {
    RequireOpen("SetDefaultDatabase");
    if (Dialect() == SqlDialect::PostgreSQL) {
        // A PostgreSQL session stays in its database: open a new one there.
        target_.Database = database;
        Open(timeouts_);
        return;
    }
    std::u16string wide = Utf8ToUtf16(database);
    const SQLRETURN rc = Odbc().SQLSetConnectAttrW(connection_.Get(), SQL_ATTR_CURRENT_CATALOG, Wide(wide),
                                            static_cast<SQLINTEGER>(wide.size() * sizeof(char16_t)));
    if (!SQL_SUCCEEDED(rc)) Fail(connection_, "SetDefaultDatabase");
}

std::unique_ptr<SqlBatch> OdbcConnection::Execute(std::string_view sql) {
    RequireOpen("Execute");
    errors_.clear();
    RefuseNulInSql(sql, errors_);
    OdbcHandle statement = NewStatement();
    std::u16string wide = Utf8ToUtf16(sql);
    const SQLRETURN rc = Odbc().SQLExecDirectW(statement.Get(), Wide(wide), static_cast<SQLINTEGER>(wide.size()));
    // ODBC 3 reports SQL_NO_DATA for an UPDATE or DELETE that touched no rows, which is no
    // failure.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Fail(statement, "Execute");
    return std::make_unique<OdbcBatch>(std::move(statement), getDataExtensions_, errors_);
}

// Works in two passes: the values are all checked and converted first, then bound.
// SQLBindParameter stores only addresses, which are read at execution, so the vectors must not
// grow or change once binding has begun.
void OdbcConnection::CallProcedure(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& parameters) {
    RequireOpen("CallProcedure");
    errors_.clear();
    std::vector<std::string> names;
    std::vector<std::u16string> values;
    for (const auto& [parameter, value] : parameters) {
        if (CountValidCharacters(value) > kMaxParameterCharacters)
            throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "CallProcedure"),
                               "The value of parameter " + parameter + " is longer than 4000 characters.");
        names.push_back(parameter);
        values.push_back(Utf8ToUtf16(ToValidUtf8(value)));
    }
    std::u16string sql = Utf8ToUtf16(ProcedureCallStatement(Dialect(), name, names));
    OdbcHandle statement = NewStatement();
    std::vector<SQLLEN> lengths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The length is in bytes: "abc" gives 6. An empty value gives 0 and is sent as an empty
        // string, not as NULL.
        lengths[i] = static_cast<SQLLEN>(values[i].size() * sizeof(char16_t));
        const SQLRETURN rc = Odbc().SQLBindParameter(
            statement.Get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
            kMaxParameterCharacters, 0, Wide(values[i]), lengths[i], &lengths[i]);
        if (!SQL_SUCCEEDED(rc)) Fail(statement, "CallProcedure");
    }
    SQLRETURN rc = Odbc().SQLExecDirectW(statement.Get(), Wide(sql), static_cast<SQLINTEGER>(sql.size()));
    // Errors raised later in the procedure arrive with its later results.
    while (SQL_SUCCEEDED(rc)) rc = Odbc().SQLMoreResults(statement.Get());
    // The loop ends with SQL_NO_DATA once the results are used up; another code means that the
    // call or one of its later results failed.
    if (rc != SQL_NO_DATA) Fail(statement, "CallProcedure");
}

// Binds by position, with the same rule as CallProcedure: the values are complete before the first
// address is handed over.
void OdbcConnection::CallFunction(const std::string& name, const std::vector<std::string>& arguments) {
    RequireOpen("CallFunction");
    errors_.clear();
    std::vector<std::u16string> values;
    for (const std::string& argument : arguments) values.push_back(Utf8ToUtf16(ToValidUtf8(argument)));
    std::u16string sql = Utf8ToUtf16(FunctionCallStatement(Dialect(), name, values.size()));
    OdbcHandle statement = NewStatement();
    std::vector<SQLLEN> lengths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(values[i].size() * sizeof(char16_t));
        // The declared size follows the value but is at least 1, so an empty argument is bound
        // with size 1 and length 0.
        const SQLRETURN rc = Odbc().SQLBindParameter(
            statement.Get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
            std::max<SQLULEN>(1, values[i].size()), 0, Wide(values[i]), lengths[i], &lengths[i]);
        if (!SQL_SUCCEEDED(rc)) Fail(statement, "CallFunction");
    }
    SQLRETURN rc = Odbc().SQLExecDirectW(statement.Get(), Wide(sql), static_cast<SQLINTEGER>(sql.size()));
    while (SQL_SUCCEEDED(rc)) rc = Odbc().SQLMoreResults(statement.Get());
    if (rc != SQL_NO_DATA) Fail(statement, "CallFunction");
}

// Sends no statement of its own: with autocommit off, the next statement starts the transaction,
// which stays open until EndTransaction.
void OdbcConnection::BeginTransaction() {
    RequireOpen("BeginTransaction");
    const SQLRETURN rc = Odbc().SQLSetConnectAttrW(connection_.Get(), SQL_ATTR_AUTOCOMMIT,
                                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) Fail(connection_, "BeginTransaction");
}

// The transaction must end before autocommit returns, because switching it on commits whatever is
// still open, even work meant to be rolled back. If ending fails, the error is raised with
// autocommit still off.
void OdbcConnection::EndTransaction(SQLSMALLINT completion) {
    RequireOpen("EndTransaction");
    if (!SQL_SUCCEEDED(Odbc().SQLEndTran(SQL_HANDLE_DBC, connection_.Get(), completion)))
        Fail(connection_, completion == SQL_COMMIT ? "Commit" : "Rollback");
    Odbc().SQLSetConnectAttrW(connection_.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

void OdbcConnection::Commit() { EndTransaction(SQL_COMMIT); }
void OdbcConnection::Rollback() { EndTransaction(SQL_ROLLBACK); }

}  // namespace pellora
