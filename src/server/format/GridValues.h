// The value helpers every grid shares: the text form of a cell, its length in
// characters, the width of a column, and the appending and quoting of lines.
// The query layer hands over text already converted, so one text form serves
// both the widths and the cells.
#pragma once

#include "server/results/ResultFormat.h"
#include "server/results/RowSet.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

// "0x" and two upper-case hexadecimal digits per byte; empty for no bytes.
std::string BinaryToHex(std::string_view bytes);

// Appends BinaryToHex of `bytes` to `out` without a temporary.
void AppendBinaryAsHex(std::string& out, std::string_view bytes);

// NULL as empty text, binary values by BinaryToHex, other values as they are.
std::string TextForm(const Cell& cell, ColumnKind kind);

// Characters of the text form, 0 for NULL. Raises kErrorInvalidText for a
// value that is not UTF-8.
std::size_t ValueLength(const Cell& cell, ColumnKind kind);

// The widest value of the column: 2 x bytes + 2 for binary values (22 for any
// binary value in a PDF), the character count for the others.
// Leaves the row set on its first row.
std::size_t MaxFieldSize(RowSet& rows, const std::string& columnName, ResultFormat format);
std::size_t MaxFieldSize(RowSet& rows, std::size_t column, ResultFormat format);

// Appends a line, cut to `width` characters when width > 0, after CR LF unless
// `text` is empty. An empty line changes nothing.
void AppendGridLine(std::string& text, std::string_view line, int width);

// Trimmed of spaces, inner double quotes doubled, in double quotes.
std::string CsvQuote(std::string_view text);
void AppendCsvQuoted(std::string& out, std::string_view text);
std::string CsvQuote(const Cell& cell, ColumnKind kind);

// The default text for NULL, otherwise the text form.
std::string NullAsText(const Cell& cell, ColumnKind kind, const std::string& defaultText);

// Raises kErrorInvalidText unless the text is UTF-8; returns its characters.
std::size_t CheckedCharacterCount(std::string_view text);

}  // namespace pellora
