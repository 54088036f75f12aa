// What each kind of database is told for the context switches, the calling
// batch lookup, the database list and procedure calls. Every name that comes
// from a request is quoted by the rules of the database that receives it.
#pragma once

#include "server/query/SqlClient.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// SQL Server: a name already written as one bracket-delimited identifier (every
// inner "]" doubled) is kept; otherwise "]" is doubled and brackets added.
std::string QuoteSqlServerName(std::string_view name);
// PostgreSQL: in double quotes, inner double quotes doubled.
std::string QuotePostgresName(std::string_view name);
// MariaDB and MySQL: in backticks, inner backticks doubled.
std::string QuoteMariaDbName(std::string_view name);
// `name` quoted by the rules of `dialect` (SQLite takes PostgreSQL's).
std::string QuoteName(SqlDialect dialect, std::string_view name);
// A string literal in apostrophes, inner apostrophes doubled.
std::string QuoteSqlString(std::string_view text);

// "Use [db]" (SQL Server).
std::string UseDatabaseStatement(std::string_view database);
// "USE `db`" (MariaDB and MySQL).
std::string MariaDbUseStatement(std::string_view database);
// SQL Server: "EXECUTE AS USER = N'name' WITH NO REVERT", which the batch
// cannot undo. PostgreSQL: SET ROLE, which a login that is a member of the
// user's role may make without being a superuser. MariaDB and MySQL have no
// such switch: 50076.
std::string SwitchUserStatement(SqlDialect dialect, std::string_view user);
// PostgreSQL: one row of two columns: 1 when the session's login is a
// superuser or a member of one (and so could leave any role), else 0; and
// the login's name.
std::string SuperuserLoginStatement();
// PostgreSQL: fails with division by zero unless current_user is $1 and
// session_user is $2. Every name in it is qualified, so that a batch cannot
// put its own operator or function in their place.
std::string HeldUserCheckStatement();
// The statement whose first row's EventInfo column is the batch of `spid`.
std::string CallingSqlStatement(SqlDialect dialect, std::int32_t spid);
// One column "name", one row per database, ordered by name.
std::string DatabaseListStatement(SqlDialect dialect);
// How a statement marks its parameters: ODBC's "?" or libpq's "$1", "$2"...
enum class ParameterMarkers { Question, Numbered };

// The call of procedure `name` (dotted parts quoted one by one) with one
// marker per named parameter; parameter names must be plain identifiers.
std::string ProcedureCallStatement(SqlDialect dialect, std::string_view name,
                                   const std::vector<std::string>& parameterNames,
                                   ParameterMarkers markers = ParameterMarkers::Question);

// "select name(m1, m2, ...)": the function `name` (dotted parts quoted one
// by one) with `argumentCount` markers.
std::string FunctionCallStatement(SqlDialect dialect, std::string_view name, std::size_t argumentCount,
                                  ParameterMarkers markers = ParameterMarkers::Question);

}  // namespace pellora
