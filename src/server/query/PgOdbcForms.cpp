/*
 * Gives libpq results the look psqlODBC would give them: column descriptions, cell texts, errors
 * and row counts. ColumnSourceOf takes a column's type facts from the first result of a row set,
 * TrackValue then gathers value sizes into that ColumnSource while rows arrive, and OdbcValueText
 * rewrites each value for storage. DescribeColumn has to wait until the rows are read, because
 * some sizes and scales follow the values. Failures pass through ErrorOf, which extracts state and
 * text, and then DiagnosticOf, which adds the connection's condition. The functions share no
 * mutable state: what must last between calls lives in the caller's ColumnSource and scratch
 * string.
 */
#include "server/query/PgOdbcForms.h"
#include "server/query/LibPq.h"
#include "server/results/BatchText.h"

#include "common/TextCase.h"
#include "common/TextEncoding.h"
#include "common/TextTools.h"

#include <sqlext.h>  // the ODBC type codes that columns carry

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace pellora {
namespace {

// The native code for a failure on a connection that still stands; DiagnosticOf gives a lost one
// kPsqlOdbcConnectionLost instead.
constexpr std::int32_t kNativeStatementError = 1;

// Type OIDs of the built-in types that psqlODBC describes apart.
enum PgType : Oid {
    kBool = 16,
    kBytea = 17,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kXid = 28,
    kXml = 142,
    kXmlArray = 143,
    kCidr = 650,
    kFloat4 = 700,
    kFloat8 = 701,
    kMoney = 790,
    kMacaddr = 829,
    kInet = 869,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kInterval = 1186,
    kTimeTz = 1266,
    kBit = 1560,
    kNumeric = 1700,
    kRefcursor = 1790,
    kUuid = 2950,
};

// ---------------------------------------------------------------------------
// Column descriptions as psqlODBC gives them (its defaults: text as long
// varchar of 8190, other text of 255, unknown sizes as the maximum).

constexpr std::int64_t kMaxVarcharSize = 255;
constexpr std::int64_t kMaxLongVarcharSize = 8190;
constexpr std::int64_t kMaxIdentifierLength = 63;
// Both the fallback and the lower limit for numeric without a declared precision.
constexpr std::int64_t kDefaultNumericPrecision = 28;
constexpr int kDefaultDecimalDigits = 6;

// ShapeOf fills this by position, so the order of the members matters; a shape given only a type
// and a size keeps precision and scale at 0.
struct OdbcShape {
    int SqlType = SQL_WVARCHAR;
    std::int64_t Size = 0;
    int Precision = 0;
    int Scale = 0;
};

// A range test, not a catalogue lookup. It matters in CharColumnSize: int4[] (1007) whose longest
// value has 12 bytes gets size 12, while numeric[] (1231), outside the range, gets 255.
bool IsArrayType(Oid type) { return type == kXmlArray || (type >= 1000 && type <= 1041); }

// The type modifier without its length header, which the time types never have.
int AdjustedTypmod(Oid type, int typmod) {
    // varchar(20) arrives as 24 and becomes 20; timestamp(3) arrives as 3 and stays 3. An absent
    // modifier, -1, would become -5, so every negative result is folded back to -1, which
    // IntervalLeadingWidth compares with exactly.
    switch (type) {
        case kTimestampTz:
        case kTimestamp:
        case kTime:
        case kTimeTz: break;
        default: typmod -= 4;
    }
    return typmod < 0 ? -1 : typmod;
}

std::int64_t CharColumnSize(Oid type, int typmod, std::int64_t longest) {
    const std::int64_t maxSize = type == kText ? kMaxLongVarcharSize : kMaxVarcharSize;
    if (typmod < 0 && longest < 0) return maxSize;
    // Arrays are tested before the modifier, since that describes one element: varchar(20)[]
    // holding a 30-byte value is 30 wide, not 20.
    if (IsArrayType(type)) return longest > 0 ? longest : maxSize;
    if (typmod > 0) return typmod;
    // These types ignore the longest value, which is why SizeFollowsValues can leave them
    // untracked.
    if (type == kBpchar || type == kVarchar || type == kText) return maxSize;
    // For other types the values can only widen the column: a longest value of 12 gives 255, one
    // of 300 gives 300.
    return std::max(maxSize, longest);
}

// Interval widths, with psqlODBC's 16-bit digit count.
constexpr int kMonthBit = 1 << 17;
constexpr int kYearBit = 1 << 18;
constexpr int kDayBit = 1 << 19;
constexpr int kHourBit = 1 << 26;
constexpr int kMinuteBit = 1 << 27;
constexpr int kSecondBit = 1 << 28;

// The high half of the modifier marks the interval's fields and the low 16 bits hold the digits of
// the seconds. The number is read as signed: ShapeOf passes it with 4 already taken off, so an
// undeclared 0xffff next to a field mask arrives as 0xfffb and gives -5, which IntervalSize treats
// as no digits.
int IntervalDigits(int typmod) {
    if ((typmod & kSecondBit) == 0) return 0;
    const int precision = typmod & 0xffff;
    return precision == 0xffff ? kDefaultDecimalDigits : static_cast<std::int16_t>(precision);
}

int IntervalLeadingWidth(int typmod) {
    // Has to come first: -1 has every bit set and would otherwise pass for year to month.
    if (typmod == -1) return 25;
    if (typmod & kYearBit) return (typmod & kMonthBit) ? 24 : 16;
    if (typmod & kMonthBit) return 16;
    if (typmod & kDayBit) return (typmod & (kSecondBit | kMinuteBit | kHourBit)) ? 25 : 16;
    if (typmod & kHourBit) return 17;
    if (typmod & kMinuteBit) return 15;
    if (typmod & kSecondBit) return 9;
    return 25;
}

std::int64_t IntervalSize(int typmod) {
    // A plain interval (-1) has leading width 25 and, as its second bit is set and its low half is
    // 0xffff, 6 digits: 25 + 1 for the point + 6 = 32.
    const int width = IntervalLeadingWidth(typmod);
    const int digits = IntervalDigits(typmod);
    return static_cast<std::int16_t>(digits > 0 ? width + 1 + digits : width);
}

// Numeric without a declared precision: its size from `sized` (the values,
// or nothing for a table column) and its scale from the values.
OdbcShape NumericShape(int typmod, const ColumnStats& sized, const ColumnStats& values) {
    if (typmod >= 0) {
        // Precision sits above scale: numeric(10,2) arrives as 655366, is 655362 after the
        // adjustment, and splits into 10 and 2.
        const int precision = (typmod >> 16) & 0xffff;
        return {SQL_NUMERIC, precision, precision, typmod & 0xffff};
    }
    // A longest value of 40 gives 40 and one of 12 gives 28. The remainder keeps the length to 16
    // bits, so 65540 counts as 4 and also gives 28.
    const std::int64_t precision =
        sized.Longest <= 0 ? kDefaultNumericPrecision : std::max(sized.Longest % 65536, kDefaultNumericPrecision);
    // The scale follows the values even for a table column: 1.5 and 2.125 give 3. Without any
    // value text it falls back to 6.
    const int scale = values.Longest <= 0 ? kDefaultDecimalDigits : static_cast<int>(values.MaxScale);
    return {SQL_NUMERIC, precision, static_cast<int>(precision), scale};
}

OdbcShape TimestampShape(int sqlType, std::int64_t fixedWidth, int typmod) {
    // With a fixed width of 19 (yyyy-mm-dd hh:mm:ss), no modifier gives 19 + 1 + 6 = 26,
    // timestamp(3) gives 23, and timestamp(0) stays at 19 because no point is written.
    const int digits = typmod > -1 ? typmod : kDefaultDecimalDigits;
    return {sqlType, digits > 0 ? fixedWidth + 1 + digits : fixedWidth, digits, 0};
}

// `stats` are what sizes follow: the values of an expression, nothing for a
// table column, whose declared type psqlODBC looks up instead.
OdbcShape ShapeOf(Oid type, int rawTypmod, const ColumnStats& stats, const ColumnStats& values) {
    const int typmod = AdjustedTypmod(type, rawTypmod);
    switch (type) {
        case kChar: return {SQL_WCHAR, 1};
        case kName:
        case kRefcursor: return {SQL_WVARCHAR, kMaxIdentifierLength};
        case kBpchar:
        case kVarchar: {
            const std::int64_t size = CharColumnSize(type, typmod, stats.Longest);
            // A long declared length changes the type as well as the size: varchar(300) becomes a
            // long column of 300, and so LongText with the long flag.
            if (size > kMaxVarcharSize) return {SQL_WLONGVARCHAR, size};
            return {type == kBpchar ? SQL_WCHAR : SQL_WVARCHAR, size};
        }
        case kText: {
            const std::int64_t size = CharColumnSize(type, typmod, stats.Longest);
            // text carries no modifier, so its size is 8190 and the column is long, however short
            // its values are.
            return {size > 0 && size <= kMaxVarcharSize ? SQL_WVARCHAR : SQL_WLONGVARCHAR, size};
        }
        case kBytea: return {SQL_LONGVARBINARY, 0};
        case kInt2: return {SQL_SMALLINT, 5};
        case kOid:
        case kXid:
        case kInt4: return {SQL_INTEGER, 10};
        case kInt8: return {SQL_BIGINT, 19};
        case kNumeric: return NumericShape(typmod, stats, values);
        case kFloat4: return {SQL_REAL, 9};
        case kFloat8: return {SQL_FLOAT, 17};
        case kMoney: return {SQL_FLOAT, 10};
        case kDate: return {SQL_TYPE_DATE, 10};
        // The size stays 8 whatever the fraction; only the precision tells the digits.
        case kTime: return {SQL_TYPE_TIME, 8, typmod > -1 ? typmod : kDefaultDecimalDigits, 0};
        case kTimestamp:
        case kTimestampTz: return TimestampShape(SQL_TYPE_TIMESTAMP, 19, typmod);
        case kBool: return {SQL_VARCHAR, 5};
        case kXml: return {SQL_WLONGVARCHAR, CharColumnSize(type, typmod, stats.Longest)};
        case kInet:
        case kCidr: return {SQL_WVARCHAR, 50};
        case kMacaddr: return {SQL_WVARCHAR, 17};
        case kUuid: return {SQL_GUID, 37};
        case kInterval: return {SQL_WVARCHAR, IntervalSize(typmod)};
        case kBit: return {SQL_VARCHAR, CharColumnSize(type, typmod, stats.Longest)};
        // Types not listed, such as json or enums, become wide text sized by their values.
        default: return {SQL_WVARCHAR, CharColumnSize(type, typmod, stats.Longest)};
    }
}

// The kind is derived from the ODBC type and not from the OID, so the two cannot disagree in a
// Column.
ColumnKind KindOfSqlType(int type) {
    switch (type) {
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_VARCHAR: return ColumnKind::Text;
        case SQL_WLONGVARCHAR: return ColumnKind::LongText;
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: return ColumnKind::Integer;
        case SQL_NUMERIC: return ColumnKind::Decimal;
        case SQL_REAL:
        case SQL_FLOAT: return ColumnKind::Float;
        case SQL_TYPE_DATE: return ColumnKind::Date;
        case SQL_TYPE_TIME: return ColumnKind::Time;
        case SQL_TYPE_TIMESTAMP: return ColumnKind::DateTime;
        case SQL_GUID: return ColumnKind::Guid;
        case SQL_LONGVARBINARY: return ColumnKind::LongBinary;
        default: return ColumnKind::Other;
    }
}

// Whether a column's description depends on the values: its longest value,
// and for numeric without a declared scale also the digits after the point.
bool SizeFollowsValues(Oid type, int typmod) {
    // Has to agree with ShapeOf: a type whose shape reads the statistics must give true here, or
    // its values are never measured. The listed types have shapes that ignore them; numeric needs
    // them only when no precision is declared.
    switch (type) {
        case kNumeric: return AdjustedTypmod(type, typmod) < 0;
        case kChar:
        case kName:
        case kRefcursor:
        case kBpchar:
        case kVarchar:
        case kText:
        case kBytea:
        case kInt2:
        case kOid:
        case kXid:
        case kInt4:
        case kInt8:
        case kFloat4:
        case kFloat8:
        case kMoney:
        case kDate:
        case kTime:
        case kTimestamp:
        case kTimestampTz:
        case kBool:
        case kInet:
        case kCidr:
        case kMacaddr:
        case kUuid:
        case kInterval: return false;
        // Unlisted types are tracked, including arrays, xml and bit, since their size goes through
        // the longest value.
        default: return true;
    }
}

// ---------------------------------------------------------------------------
// Values as psqlODBC writes them.

ValueForm FormOf(Oid type) {
    switch (type) {
        case kBool: return ValueForm::Boolean;
        case kBytea: return ValueForm::Bytes;
        case kUuid: return ValueForm::Guid;
        case kTimestampTz: return ValueForm::ZonedTimestamp;
        default: return ValueForm::Text;
    }
}

bool IsAscii(const char* text, std::size_t size) {
    std::size_t i = 0;
    // Tests eight bytes at once through the top bit of each, which is set in every non-ASCII UTF-8
    // byte. The copy by memcpy is needed because the text may start at any address. Empty text
    // counts as ASCII.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(text[i]) & 0x80) return false;
    return true;
}

constexpr std::array<std::int8_t, 256> MakeHexTable() {
    // Characters that are no hex digit keep 0, so DecodeBytea reads them as 0 and does not fail.
    std::array<std::int8_t, 256> table{};
    for (int i = 0; i < 10; ++i) table[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(10 + i);
        table[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
    }
    return table;
}
constexpr std::array<std::int8_t, 256> kHexValue = MakeHexTable();

// The cast keeps characters above 127 from becoming a negative index where char is signed.
int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// bytea in the server's hex form ("\x" and two digits a byte) or its older
// escape form (printable bytes as they are, others as \ooo, "\\" for "\").
void DecodeBytea(std::string_view text, std::string& bytes) {
    // The string is reused from value to value, so old bytes must go before the escape form
    // appends.
    bytes.clear();
    if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        // "\x4a4B" has 6 characters and gives 2 bytes, 0x4a and 0x4b. An odd last digit is dropped
        // both by this division and by the loop's bound, so the writes stay within the new size.
        bytes.resize((text.size() - 2) / 2);
        char* out = bytes.data();
        for (std::size_t i = 2; i + 1 < text.size(); i += 2)
            *out++ = static_cast<char>((HexValue(text[i]) << 4) | HexValue(text[i + 1]));
        return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (i + 3 < text.size()) {
            // Three octal digits make one byte: "\101" is 64 + 0 + 1 = 65, "A". The loop's own
            // step passes the backslash and the 3 added below pass the digits. A backslash with
            // too few characters after it adds nothing.
            const int value = ((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0');
            bytes += static_cast<char>(value);
            i += 3;
        }
    }
}

// The offset's start in an ISO timestamp with zone ("... 12:00:01.5+05:30",
// maybe followed by " BC"), or npos for infinity and other styles.
std::size_t ZoneOffsetStart(std::string_view text) {
    // The search starts after the date, whose hyphens would otherwise be taken for a negative
    // offset.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::string_view::npos;
    for (std::size_t i = space + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' || c == '-') return i;
        // Any other character, such as the letter of a zone or month name, means the text is not
        // in the ISO form, and the caller then leaves it whole.
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::string_view::npos;
    }
    return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// How psqlODBC would run a batch: a lone SELECT (or WITH) through a cursor.

// The statements of a batch that are more than blanks and comments.
std::size_t CountStatements(std::string_view sql) {
    std::size_t count = 0;
    for (const std::string_view statement : SplitStatements(sql, kPostgresSyntax))
        if (!IsBlankStatement(statement, kPostgresSyntax)) ++count;
    return count;
}

}  // namespace

ColumnSource ColumnSourceOf(const PGresult* result, int column) {
    ColumnSource source;
    const char* name = Pq().PQfname(result, column);
    source.Name = ToValidUtf8(name ? name : "");
    source.Type = Pq().PQftype(result, column);
    source.Typmod = Pq().PQfmod(result, column);
    // libpq gives table 0 for an expression; for a real column, table and number together are the
    // key of the NOT NULL lookup.
    source.Table = Pq().PQftable(result, column);
    source.TableColumn = Pq().PQftablecol(result, column);
    // The form and the tracking flag are settled once here, so the work on each cell need not look
    // at the type again.
    source.Form = FormOf(source.Type);
    source.Tracked = SizeFollowsValues(source.Type, source.Typmod);
    return source;
}

void TrackValue(ColumnSource& source, std::string_view value) {
    ColumnStats& stats = source.Stats;
    // Counts bytes of the server's raw text, before OdbcValueText changes it. For a batch run
    // through a cursor the caller stops tracking after kPsqlOdbcCursorRows rows, so a longer value
    // after those does not widen the column.
    stats.Longest = std::max(stats.Longest, static_cast<std::int64_t>(value.size()));
    if (source.Type != kNumeric) return;
    const std::size_t point = value.find('.');
    // "12.340" has 6 characters and its point at 2, so its scale is 6 - 2 - 1 = 3; trailing zeros
    // count. A value without a point leaves the maximum alone.
    if (point != std::string_view::npos)
        stats.MaxScale = std::max(stats.MaxScale, static_cast<std::int64_t>(value.size() - point - 1));
}

std::string_view OdbcValueText(ValueForm form, std::string_view raw, std::string& scratch) {
    // The view returned points either into `raw` or into `scratch`, so it must be copied before
    // the next call with the same scratch and before the PGresult is cleared.
    switch (form) {
        case ValueForm::Text:
            // The quick ASCII test spares most plain values the full UTF-8 check; only invalid
            // text is copied and repaired.
            if (IsAscii(raw.data(), raw.size()) || IsValidUtf8(raw)) return raw;
            scratch = ToValidUtf8(raw);
            return scratch;
        case ValueForm::Boolean:
            if (raw == "t") return "1";
            if (raw == "f") return "0";
            return raw;
        case ValueForm::Bytes: DecodeBytea(raw, scratch); return scratch;
        case ValueForm::Guid:
            scratch.assign(raw);
            for (char& c : scratch) c = UpperChar(c);
            return scratch;
        case ValueForm::ZonedTimestamp: {
            // The offset is cut off, not applied: the time stays as the server wrote it in the
            // session's time zone.
            const std::size_t zone = ZoneOffsetStart(raw);
            if (zone == std::string_view::npos) return raw;
            // An era after the offset is kept: "12:00:01.5+05:30 BC" becomes "12:00:01.5 BC".
            // Without one, find gives npos, and the min turns it into the text's end, as substr
            // would throw for npos.
            const std::size_t zoneEnd = std::min(raw.find(' ', zone), raw.size());
            scratch.assign(raw.substr(0, zone));
            scratch.append(raw.substr(zoneEnd));
            return scratch;
        }
    }
    return raw;
}

Column DescribeColumn(const ColumnSource& source, bool notNull) {
    const ColumnStats unseen;
    // A table column is sized without its values, so its size does not vary with the rows
    // returned; the values still go in as the last argument for the scale of numeric.
    const OdbcShape shape =
        ShapeOf(source.Type, source.Typmod, source.IsTableColumn() ? unseen : source.Stats, source.Stats);
    Column column;
    column.Name = source.Name;
    column.DataType = shape.SqlType;
    column.Kind = KindOfSqlType(shape.SqlType);
    column.DefinedSize = std::max<std::int64_t>(shape.Size, 0);
    column.Precision = shape.Precision;
    column.Scale = shape.Scale;
    // Nullable unless the lookup proved otherwise, so expressions, and table columns whose lookup
    // failed, count as nullable.
    column.Flags = notNull ? 0u : std::uint32_t{kColumnNullable};
    if (shape.SqlType == SQL_WCHAR) column.Flags |= kColumnFixedLength;
    if (shape.SqlType == SQL_WLONGVARCHAR || shape.SqlType == SQL_LONGVARBINARY) column.Flags |= kColumnLong;
    return column;
}

// "ERROR: text" with its detail (never its hint), followed by what the driver
// was doing; a failure without a server message keeps libpq's own text.
ServerError ErrorOf(PGconn* connection, const PGresult* result) {
    ServerError error;
    // `result` may be null, as when sending failed; all fields are then null and the connection's
    // message is used. The field texts belong to the PGresult, so they are copied into the error.
    const char* state = result ? Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* severity = result ? Pq().PQresultErrorField(result, PG_DIAG_SEVERITY) : nullptr;
    const char* primary = result ? Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* detail = result ? Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL) : nullptr;
    if (state) error.State = state;
    if (primary) {
        error.Text = std::string(severity ? severity : "ERROR") + ": " + primary;
        if (detail) error.Text += std::string("\nDETAIL: ") + detail;
    } else {
        const char* message = result ? Pq().PQresultErrorMessage(result) : "";
        // An empty message on the result is no answer either, so the connection is asked next.
        if (!message || !*message) message = Pq().PQerrorMessage(connection);
        error.Text = message ? message : "";
    }
    return error;
}

SqlDiagnostic DiagnosticOf(PGconn* connection, const ServerError& error, const char* activity) {
    // A lost connection replaces the activity with its own sentence. The server's SQLSTATE is kept
    // if it sent one, and 08S01 stands in otherwise.
    if (Pq().PQstatus(connection) == CONNECTION_BAD)
        return {ToValidUtf8(error.Text + ";\nThe connection has been lost"), kPsqlOdbcConnectionLost,
                error.State.empty() ? "08S01" : error.State};
    return {ToValidUtf8(error.Text + ";\n" + activity), kNativeStatementError, error.State};
}

bool RunsThroughCursor(std::string_view sql) {
    static constexpr std::string_view kBlanksAndOpenings = " \t\n\v\f\r(";
    // Opening brackets are skipped too, so "(select 1)" counts as a SELECT. A comment in front is
    // not skipped, so such a batch does not run through a cursor.
    const std::string_view head = TrimStart(sql, kBlanksAndOpenings);
    if (!StartsWithIgnoreCase(head, "SELECT") && !StartsWithIgnoreCase(head, "WITH")) return false;
    // The costlier split runs only after the first word fits. The answer decides in PgBatch how
    // many rows are tracked and whether a late error waits for the fetch.
    return CountStatements(sql) == 1;
}

// Rows affected as psqlODBC reads them from the command tag: the number
// after its last space, none for transaction control, DROP TABLE and ALTER
// TABLE, and none for a tag of one word.
std::int64_t RowsAffectedOfTag(std::string_view tag) {
    tag = TrimEnd(tag, kSpaces);
    // Checked before the number is read, because a word after the last space reads as 0: CREATE
    // TABLE gives 0, and DROP TABLE would too without this list.
    for (const char* unset : {"BEGIN", "SAVEPOINT", "ROLLBACK", "RELEASE", "DROP TABLE", "ALTER TABLE"})
        if (StartsWithIgnoreCase(tag, unset)) return -1;
    const std::size_t space = tag.rfind(' ');
    if (space == std::string_view::npos) return -1;
    // "INSERT 0 5" gives 5 and "UPDATE 3" gives 3; the string is built because atoll needs a
    // closing NUL, which a view does not promise.
    return std::atoll(std::string(tag.substr(space + 1)).c_str());
}

}  // namespace pellora
