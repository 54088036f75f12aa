// How the native PostgreSQL client makes its results look as the ODBC backend
// shows them through psqlODBC: the ODBC type, size and flags of each column,
// the text of each value, the text and number of each failure, and which
// batches psqlODBC would read through a cursor a block of rows at a time.
#pragma once

#include "server/query/SqlClient.h"

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

// psqlODBC reads a lone SELECT through a cursor a thousand rows at a time (the
// ODBC mapping's Fetch=1000): its column sizes come from that first block, and
// an error after it surfaces when the rows are fetched, not when the batch runs.
inline constexpr std::size_t kPsqlOdbcCursorRows = 1000;

// psqlODBC's native error numbers for a lost connection and a failed login.
inline constexpr std::int32_t kPsqlOdbcConnectionLost = 35;
inline constexpr std::int32_t kPsqlOdbcConnectFailed = 101;

// What psqlODBC says it was doing when a statement failed.
inline constexpr const char* kWhileExecuting = "Error while executing the query";
inline constexpr const char* kWhileFetching = "Error while fetching the next result";

// How psqlODBC writes the values of a column.
enum class ValueForm {
    Text,            // as the server wrote it
    Boolean,         // "1" or "0"
    Bytes,           // bytea: the bytes themselves
    Guid,            // upper-case hexadecimal digits
    ZonedTimestamp,  // the session's local time, without its zone offset
};

// What the rows read so far showed of a column: its longest value in bytes
// (negative: none yet) and, for numeric, the most digits after the point.
struct ColumnStats {
    std::int64_t Longest = -1;
    std::int64_t MaxScale = 0;
};

// Where a result column comes from, and what its values showed.
struct ColumnSource {
    std::string Name;
    Oid Type = 0;
    int Typmod = -1;
    Oid Table = 0;  // the table of a plain table column, else 0
    int TableColumn = 0;
    ValueForm Form = ValueForm::Text;
    bool Tracked = false;  // whether its description follows its values
    ColumnStats Stats;

    bool IsTableColumn() const { return Table != 0 && TableColumn > 0; }
};

// The source of column `column` of a result.
ColumnSource ColumnSourceOf(const PGresult* result, int column);
// Notes what a value of the column shows of its size.
void TrackValue(ColumnSource& source, std::string_view value);
// The text of a value as psqlODBC writes it; `scratch` holds it when it
// differs from `raw`.
std::string_view OdbcValueText(ValueForm form, std::string_view raw, std::string& scratch);
// The column as psqlODBC describes it, once its values have been read.
Column DescribeColumn(const ColumnSource& source, bool notNull);

// Whether psqlODBC reads `sql` through a cursor: one statement that starts
// with SELECT or WITH.
bool RunsThroughCursor(std::string_view sql);
// Rows affected as psqlODBC reads them from a command tag; -1 for none.
std::int64_t RowsAffectedOfTag(std::string_view tag);

// A failure's SQLSTATE and text as psqlODBC words it.
struct ServerError {
    std::string State;
    std::string Text;
};
ServerError ErrorOf(PGconn* connection, const PGresult* result);
// The diagnostic record of a failure while doing `activity`; a lost
// connection has its own number and wording.
SqlDiagnostic DiagnosticOf(PGconn* connection, const ServerError& error, const char* activity);

}  // namespace pellora
