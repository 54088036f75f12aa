// Where the statements of a batch text end: at each ";" that stands outside
// string literals, quoted names and comments. The meta data of a batch is
// read per statement, and the PostgreSQL client that checks the user after
// every statement sends them one by one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pellora {

// The quoting a batch may use besides '...' (with '' inside), "..." (with ""
// inside), "--" line comments and "/*" block comments. The defaults take
// every form of SQL Server, PostgreSQL and SQLite at once.
struct BatchSyntax {
    bool BracketNames = true;    // [name] with ]] inside (SQL Server, SQLite)
    bool DollarQuotes = true;    // $$...$$ and $tag$...$tag$ (PostgreSQL)
    bool EscapeStrings = true;   // E'...' where a backslash escapes (PostgreSQL)
    bool NestedComments = true;  // /* /* */ */ is one comment (SQL Server, PostgreSQL)
};

// PostgreSQL's own quoting: no bracketed names.
inline constexpr BatchSyntax kPostgresSyntax{false, true, true, true};

// The pieces of `batch` between the ";" that end statements, without those
// ";"; nothing after a last ";" gives no piece, so "a;b;" gives a and b, and
// an empty batch gives none. A literal, name or comment left open runs to the
// end of the batch.
std::vector<std::string_view> SplitStatements(std::string_view batch, const BatchSyntax& syntax = {});

// `statement` from its first character that is neither blank nor inside a
// comment; empty when it holds nothing else.
std::string_view StatementStart(std::string_view statement, const BatchSyntax& syntax = {});
inline bool IsBlankStatement(std::string_view statement, const BatchSyntax& syntax = {}) {
    return StatementStart(statement, syntax).empty();
}

// Where the first "/*" of `statement` stands that opens a comment (not one
// inside a literal, a quoted name or a line comment).
std::optional<std::size_t> FirstBlockComment(std::string_view statement, const BatchSyntax& syntax = {});

}  // namespace pellora
