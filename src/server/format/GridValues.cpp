#include "server/format/GridValues.h"

#include "common/Error.h"
#include "common/HexText.h"
#include "server/format/FormatErrors.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"

#include <algorithm>

namespace pellora {
namespace {

constexpr std::size_t kPdfBinaryWidth = 22;  // "(cannot be displayed)" and one more

}  // namespace

void AppendBinaryAsHex(std::string& out, std::string_view bytes) {
    if (bytes.empty()) return;
    out.reserve(out.size() + 2 + 2 * bytes.size());
    out += "0x";
    AppendHex(out, bytes, HexDigits::Upper);
}

std::string BinaryToHex(std::string_view bytes) {
    std::string hex;
    AppendBinaryAsHex(hex, bytes);
    return hex;
}

std::string TextForm(const Cell& cell, ColumnKind kind) {
    if (cell.IsNull) return {};
    if (IsBinaryKind(kind)) return BinaryToHex(cell.Value);
    return std::string(cell.Value);
}

std::size_t CheckedCharacterCount(std::string_view text) {
    const auto count = CountCharacters(text);
    if (!count)
        throw PelloraError(kErrorInvalidText, ServerSource("Utilities", "ValueLength"),
                           "The value is not valid UTF-8 text");
    return *count;
}

std::size_t ValueLength(const Cell& cell, ColumnKind kind) {
    if (cell.IsNull) return 0;
    // The length BinaryToHex would give, without building the text: 3 bytes make 8 characters, and
    // an empty value makes 0.
    if (IsBinaryKind(kind)) return cell.Value.empty() ? 0 : 2 * cell.Value.size() + 2;
    return CheckedCharacterCount(cell.Value);
}

std::size_t MaxFieldSize(RowSet& rows, std::size_t column, ResultFormat format) {
    const ColumnKind kind = rows.Columns().at(column).Kind;
    const bool binary = IsBinaryKind(kind);
    std::size_t widest = 0;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        const Cell cell = rows.At(row, column);
        if (binary && !cell.IsNull) {
            if (format == ResultFormat::Pdf) {
                // PDF shows a fixed text in place of binary data, so the first value that is not
                // NULL settles the width.
                widest = kPdfBinaryWidth;
                break;
            }
            widest = std::max(widest, 2 * cell.Value.size() + 2);
        } else {
            widest = std::max(widest, ValueLength(cell, kind));
        }
    }
    // The row set is left on its first row, so a caller part-way through the rows loses its place.
    rows.MoveFirst();
    return widest;
}

std::size_t MaxFieldSize(RowSet& rows, const std::string& columnName, ResultFormat format) {
    const auto column = rows.FindColumn(columnName);
    if (!column)
        throw PelloraError(kErrorFormatFailure, ServerSource("Utilities", "MaxFieldSize"),
                           "No column named " + columnName);
    return MaxFieldSize(rows, *column, format);
}

void AppendGridLine(std::string& text, std::string_view line, int width) {
    if (line.empty()) return;
    // The width counts characters, not bytes, and zero or less means no limit. Empty lines were
    // skipped above, and the line break goes before each line but the first, so the text never
    // ends in one.
    if (width > 0) line = FirstCharacters(line, static_cast<std::size_t>(width));
    if (!text.empty()) text += "\r\n";
    text.append(line);
}

void AppendCsvQuoted(std::string& out, std::string_view text) {
    std::string_view rest = TrimSpaces(text);
    out += '"';
    // Each pass copies up to and including a quote and adds a second one: say "hi" becomes "say
    // ""hi""" with the outer quotes.
    for (auto quote = rest.find('"'); quote != std::string_view::npos; quote = rest.find('"')) {
        out.append(rest.substr(0, quote + 1));
        out += '"';
        rest.remove_prefix(quote + 1);
    }
    out.append(rest);
    out += '"';
}

std::string CsvQuote(std::string_view text) {
    std::string quoted;
    AppendCsvQuoted(quoted, text);
    return quoted;
}

// NULL passes through TextForm as empty text, so it comes out as a bare pair of quotes.
std::string CsvQuote(const Cell& cell, ColumnKind kind) { return CsvQuote(TextForm(cell, kind)); }

std::string NullAsText(const Cell& cell, ColumnKind kind, const std::string& defaultText) {
    // Only NULL takes the default; an empty value stays empty.
    return cell.IsNull ? defaultText : TextForm(cell, kind);
}

}  // namespace pellora
