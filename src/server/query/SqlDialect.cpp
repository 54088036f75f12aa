/*
 * Builds the SQL text that differs between database products: quoted names and literals, database
 * and user switches, lookups, and function and procedure calls. The quoting functions share
 * Doubled, which repeats the closing quote character inside a name or text so that it cannot end
 * early. Calls split a dotted name, quote each part for the dialect and write markers where values
 * go, so argument values stay out of the text. Nothing here touches a connection; unsupported
 * requests raise a PelloraError.
 */
#include "server/query/SqlDialect.h"

#include "common/Error.h"
#include "server/query/QueryErrors.h"

#include <cctype>

namespace pellora {
namespace {

// "[" ... "]" with every inner "]" doubled.
bool IsDelimitedSqlServerName(std::string_view name) {
    if (name.size() < 2 || name.front() != '[' || name.back() != ']') return false;
    const std::string_view inner = name.substr(1, name.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != ']') continue;
        // A lone "]" would end the name early: "[a]]b]" passes, "[a]b]" does not, and neither does
        // "[a]]", whose last two brackets form one escaped pair.
        if (i + 1 >= inner.size() || inner[i + 1] != ']') return false;
        ++i;
    }
    return true;
}

std::string Doubled(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        out += c;
        if (c == quote) out += quote;
    }
    return out;
}

// Procedure names may be schema-qualified; a part already in brackets keeps its dots.
std::vector<std::string> SplitQualifiedName(std::string_view name) {
    // "[a.b].c" gives "[a.b]" and "c": the brackets stay on the part, so that QuoteSqlServerName
    // can recognise it as already delimited. An empty name gives one empty part.
    std::vector<std::string> parts;
    std::string part;
    bool inBrackets = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.' && !inBrackets) {
            parts.push_back(part);
            part.clear();
            continue;
        }
        part += c;
        // A bracket opens a delimited part only as its first character; later ones are ordinary
        // text, so a[b.c still splits at the dot.
        if (c == '[' && part.size() == 1) {
            inBrackets = true;
        } else if (c == ']' && inBrackets) {
            // A doubled bracket is one escaped character inside the name, so both are copied and
            // the part stays open.
            if (i + 1 < name.size() && name[i + 1] == ']') {
                part += ']';
                ++i;
            } else {
                inBrackets = false;
            }
        }
    }
    parts.push_back(part);
    return parts;
}

bool IsPlainIdentifier(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

}  // namespace

std::string QuoteName(SqlDialect dialect, std::string_view name) {
    switch (dialect) {
        case SqlDialect::SqlServer: return QuoteSqlServerName(name);
        case SqlDialect::MariaDB: return QuoteMariaDbName(name);
        case SqlDialect::PostgreSQL:
        case SqlDialect::SQLite: break;
    }
    return QuotePostgresName(name);
}

std::string QuoteSqlServerName(std::string_view name) {
    // A name quoted once stays as it is on a second call: a]b becomes [a]]b], which is then
    // recognised as delimited.
    if (IsDelimitedSqlServerName(name)) return std::string(name);
    return "[" + Doubled(name, ']') + "]";
}

std::string QuotePostgresName(std::string_view name) { return "\"" + Doubled(name, '"') + "\""; }

std::string QuoteMariaDbName(std::string_view name) { return "`" + Doubled(name, '`') + "`"; }

std::string QuoteSqlString(std::string_view text) { return "'" + Doubled(text, '\'') + "'"; }

std::string UseDatabaseStatement(std::string_view database) { return "Use " + QuoteSqlServerName(database); }

std::string MariaDbUseStatement(std::string_view database) { return "USE " + QuoteMariaDbName(database); }

std::string SwitchUserStatement(SqlDialect dialect, std::string_view user) {
    switch (dialect) {
        case SqlDialect::PostgreSQL: return "SET ROLE " + QuotePostgresName(user);
        // SQL Server takes the user as a string here, so it is quoted as text: a'b becomes
        // N'a''b', where N marks a Unicode literal.
        case SqlDialect::SqlServer: return "EXECUTE AS USER = N" + QuoteSqlString(user) + " WITH NO REVERT";
        case SqlDialect::MariaDB:
            // A session keeps its login: there is no SET ROLE to another account.
            throw PelloraError(kErrorSwitchNotSupported, ServerSource("MSSQL", "SwitchUser"),
                               "MariaDB and MySQL cannot run a session as another user: the user context cannot be "
                               "switched to " + std::string(user) +
                                   ". Leave SetUser empty and ForceSetUser at 0 for this server; its login's rights "
                                   "are the request's.");
        case SqlDialect::SQLite: break;
    }
    throw PelloraError(kErrorSwitchNotSupported, ServerSource("MSSQL", "SwitchUser"),
                       "SQLite has no users: the user context cannot be switched to " + std::string(user) + ".");
}

std::string SuperuserLoginStatement() {
    // Asks about session_user because SET ROLE changes current_user while the login stays the
    // same. 'MEMBER' counts membership even where the role's rights are not inherited.
    return "select (exists (select 1 from pg_catalog.pg_roles r where r.rolsuper and "
           "pg_catalog.pg_has_role(session_user, r.oid, 'MEMBER')))::pg_catalog.int4, session_user";
}

std::string HeldUserCheckStatement() {
    // The comparison becomes 1 or 0 and serves as the divisor: a match yields 1, a mismatch makes
    // the statement fail without the caller having to read a result.
    return "select pg_catalog.int4div(1, (current_user operator(pg_catalog.=) $1 and "
           "session_user operator(pg_catalog.=) $2)::pg_catalog.int4)";
}

std::string CallingSqlStatement(SqlDialect dialect, std::int32_t spid) {
    const std::string digits = std::to_string(spid);
    // The alias is quoted because PostgreSQL folds bare names to lower case, and the column would
    // be called eventinfo.
    if (dialect == SqlDialect::PostgreSQL)
        return "select query as \"EventInfo\" from pg_stat_activity where pid = " + digits;
    if (dialect == SqlDialect::MariaDB)
        return "select info as EventInfo from information_schema.processlist where id = " + digits;
    return "dbcc inputbuffer(" + digits + ")";
}

std::string DatabaseListStatement(SqlDialect dialect) {
    switch (dialect) {
        case SqlDialect::PostgreSQL:
            return "select datname as name from pg_database where not datistemplate order by datname";
        case SqlDialect::SQLite: return "select name from pragma_database_list order by name";
        case SqlDialect::MariaDB:
            return "select schema_name as name from information_schema.schemata where schema_name not in "
                   "('information_schema', 'performance_schema', 'mysql', 'sys') order by schema_name";
        case SqlDialect::SqlServer: break;
    }
    return "select name from sysdatabases order by name";
}

std::string FunctionCallStatement(SqlDialect dialect, std::string_view name, std::size_t argumentCount,
                                  ParameterMarkers markers) {
    std::string quoted;
    for (const std::string& part : SplitQualifiedName(name)) {
        if (!quoted.empty()) quoted += '.';
        quoted += QuoteName(dialect, part);
    }
    std::string arguments;
    for (std::size_t i = 0; i < argumentCount; ++i) {
        if (!arguments.empty()) arguments += ", ";
        // Numbered markers count from 1, so the index is shifted: two arguments give ($1, $2) or
        // (?, ?).
        arguments += markers == ParameterMarkers::Numbered ? "$" + std::to_string(i + 1) : "?";
    }
    return "select " + quoted + "(" + arguments + ")";
}

std::string ProcedureCallStatement(SqlDialect dialect, std::string_view name,
                                   const std::vector<std::string>& parameterNames, ParameterMarkers markers) {
    if (dialect == SqlDialect::SQLite)
        throw PelloraError(kErrorSwitchNotSupported, ServerSource("SqlClient", "CallProcedure"),
                           "SQLite has no stored procedures.");
    std::string quoted;
    for (const std::string& part : SplitQualifiedName(name)) {
        if (!quoted.empty()) quoted += '.';
        quoted += QuoteName(dialect, part);
    }
    std::string arguments;
    for (std::size_t i = 0; i < parameterNames.size(); ++i) {
        const std::string& raw = parameterNames[i];
        // One leading @ is dropped so that callers may write @id or id; a second one, as in @@id,
        // fails the check below.
        const std::string parameter = !raw.empty() && raw.front() == '@' ? raw.substr(1) : raw;
        // Parameter names go into the text bare, so this check takes the place of quoting.
        if (!IsPlainIdentifier(parameter))
            throw PelloraError(kErrorClientLayer, ServerSource("SqlClient", "CallProcedure"),
                               "The parameter name " + raw + " is not a plain identifier.");
        const std::string marker = markers == ParameterMarkers::Numbered ? "$" + std::to_string(i + 1) : "?";
        if (!arguments.empty()) arguments += ", ";
        // With numbered markers PostgreSQL gets id => $1; with question marks SQL Server gets @id
        // = ?.
        arguments += dialect == SqlDialect::PostgreSQL ? parameter + " => " + marker : "@" + parameter + " = " + marker;
    }
    if (dialect == SqlDialect::PostgreSQL) return "CALL " + quoted + "(" + arguments + ")";
    // No named arguments: they go by position, in the order given.
    if (dialect == SqlDialect::MariaDB) {
        // The names were still checked above, and the markers are question marks whatever style
        // was asked for.
        std::string positional;
        for (std::size_t i = 0; i < parameterNames.size(); ++i) positional += i == 0 ? "?" : ", ?";
        return "CALL " + quoted + "(" + positional + ")";
    }
    return "EXEC " + quoted + (arguments.empty() ? "" : " " + arguments);
}

}  // namespace pellora
