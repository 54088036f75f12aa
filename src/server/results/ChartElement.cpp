/*
 * Reads the chart element out of a comment block, then checks it against the result it is to draw.
 * ParseChartElement finds the element and turns its attributes into ChartOptions; every failure
 * there goes through ElementReader::Fail. Once the columns are known, ResolveChartColumns turns
 * the names in those options into column indices, CheckChartRows bounds the row count and
 * ChartNumber converts single cells. These later steps report through FailData, which takes the
 * statement number from the options, so the options carry it from one stage to the next.
 */
#include "server/results/ChartElement.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"
#include "server/results/ResultErrors.h"

#include <charconv>
#include <cmath>
#include <set>

namespace pellora {
namespace {

constexpr std::string_view kSpaces = " \t\r\n";

// A forward cursor over the text after "<chart". It holds a view, so the block must outlive the
// reader. Attributes() leaves the cursor on the closing mark and does not rewind, so one reader
// serves one pass; after that it is passed around for Fail.
class ElementReader {
public:
    ElementReader(std::string_view text, std::size_t statement) : text_(text), statement_(statement) {}

    // Being [[noreturn]], it lets TypeOf end without a return value after its loop.
    [[noreturn]] void Fail(const std::string& what) const {
        throw PelloraError(kErrorBadChartElement, ServerSource("MSSQL", "ParseQueryMetaData"),
                           "The chart element of statement " + std::to_string(statement_) + " " + what);
    }

    // The attributes up to the end of the element, names in lower case.
    std::vector<std::pair<std::string, std::string>> Attributes() {
        std::vector<std::pair<std::string, std::string>> attributes;
        for (;;) {
            SkipSpaces();
            if (at_ >= text_.size()) Fail("is not closed by \"/>\".");
            // Tested between attributes, so a ">" inside a quoted value does not end the element.
            // A "/" without ">" falls through, yields an empty name below and is refused.
            if (text_.compare(at_, 2, "/>") == 0 || text_[at_] == '>') return attributes;
            const std::size_t nameStart = at_;
            while (at_ < text_.size() && kSpaces.find(text_[at_]) == std::string_view::npos &&
                   text_[at_] != '=' && text_[at_] != '/' && text_[at_] != '>')
                ++at_;
            const std::string name = LowerText(text_.substr(nameStart, at_ - nameStart));
            SkipSpaces();
            // Catches a name with no "=", as in "table/>", and an empty name, as in "=5".
            if (name.empty() || at_ >= text_.size() || text_[at_] != '=')
                Fail("has an attribute without a quoted value near \"" +
                     std::string(FirstCharacters(text_.substr(nameStart), 20)) + "\".");
            ++at_;
            SkipSpaces();
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\''))
                Fail("has an unquoted value for attribute " + name + ".");
            // The value runs to the next quote of the same kind, so title="Bob's" keeps its
            // apostrophe.
            const char quote = text_[at_++];
            const std::size_t end = text_.find(quote, at_);
            if (end == std::string_view::npos) Fail("has an unclosed value for attribute " + name + ".");
            attributes.emplace_back(name, DecodeEntities(text_.substr(at_, end - at_)));
            // Steps over the closing quote. No space is required before the next attribute.
            at_ = end + 1;
        }
    }

private:
    void SkipSpaces() {
        while (at_ < text_.size() && kSpaces.find(text_[at_]) != std::string_view::npos) ++at_;
    }

    // Decodes in one pass and does not look at its own output again: "&amp;lt;" becomes "&lt;",
    // not "<". An entity outside the table is copied as it stands.
    static std::string DecodeEntities(std::string_view value) {
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        std::string out;
        for (std::size_t i = 0; i < value.size();) {
            bool replaced = false;
            for (const auto& [entity, character] : kEntities)
                if (value.compare(i, entity.size(), entity) == 0) {
                    out += character;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            if (!replaced) out += value[i++];
        }
        return out;
    }

    std::string_view text_;
    std::size_t statement_;
    std::size_t at_ = 0;
};

// Where "<chart" starts an element (not "<charts" or "<chartx"), from `from` on.
std::size_t FindElement(const std::string& lowered, std::size_t from) {
    for (std::size_t found = lowered.find("<chart", from); found != std::string::npos;
         found = lowered.find("<chart", found + 1)) {
        // 6 is the length of "<chart"; the character after it decides whether the name ends there.
        const std::size_t next = found + 6;
        // The end of the text counts as a start too, so a block ending in "<chart" is reported as
        // unclosed instead of being ignored.
        if (next >= lowered.size() || kSpaces.find(lowered[next]) != std::string_view::npos || lowered[next] == '/' ||
            lowered[next] == '>')
            return found;
    }
    return std::string::npos;
}

ChartType TypeOf(const std::string& value, const ElementReader& reader) {
    static constexpr ChartType kTypes[] = {ChartType::Bar, ChartType::Column, ChartType::Line, ChartType::Area,
                                           ChartType::Pie};
    for (ChartType type : kTypes)
        if (EqualsIgnoreCase(value, ChartTypeName(type))) return type;
    reader.Fail("has an unknown type \"" + value + "\" (attribute type: bar, column, line, area or pie).");
}

// Spaces around the number are allowed, anything else is not: "640px" stops from_chars at "p",
// before the end of the text, and is refused. Overflow comes back as an error code, and both
// bounds are inclusive.
int SizeOf(const std::string& name, const std::string& value, int low, int high, const ElementReader& reader) {
    const std::string_view text = TrimSpaces(value);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || number < low || number > high)
        reader.Fail("has " + name + " \"" + value + "\"; it takes a whole number of pixels from " +
                    std::to_string(low) + " to " + std::to_string(high) + ".");
    return number;
}

// Keeps the names in the order given, repeats included. Whether the columns exist is left to
// ResolveChartColumns.
std::vector<std::string> SeriesOf(const std::string& value, const ElementReader& reader) {
    std::vector<std::string> names;
    for (std::string_view item : SplitText(value, ",")) {
        const std::string_view name = TrimSpaces(item);
        if (name.empty()) reader.Fail("has an empty column name in attribute y.");
        names.emplace_back(name);
    }
    // Checked after the loop so that the message can give the full count.
    if (names.size() > kMaxChartSeries)
        reader.Fail("names " + std::to_string(names.size()) + " series in attribute y; a chart shows at most " +
                    std::to_string(kMaxChartSeries) + ".");
    return names;
}

}  // namespace

// These spellings are also the ones TypeOf accepts, so changing one changes what a query may
// write. The return after the switch covers a value outside the enumeration.
const char* ChartTypeName(ChartType type) {
    switch (type) {
        case ChartType::Bar: return "bar";
        case ChartType::Column: return "column";
        case ChartType::Line: return "line";
        case ChartType::Area: return "area";
        case ChartType::Pie: return "pie";
    }
    return "column";
}

// No element gives an empty optional; a faulty one throws. The offset found in the lower-case copy
// is applied to the original block, so LowerText must keep byte positions. Reading from the
// original keeps the case of titles and column names.
std::optional<ChartOptions> ParseChartElement(std::string_view block, std::size_t statement) {
    const std::string lowered = LowerText(block);
    const std::size_t start = FindElement(lowered, 0);
    if (start == std::string::npos) return std::nullopt;
    ElementReader reader(block.substr(start + 6), statement);
    // Runs before the attributes are read, so a second element is reported ahead of any mistake in
    // the first.
    if (FindElement(lowered, start + 6) != std::string::npos) reader.Fail("is given more than once.");

    ChartOptions options;
    options.Statement = statement;
    bool typed = false;
    std::set<std::string> seen;
    // The whole element is read before its first attribute is judged, so an unclosed value near
    // the end is reported before an unknown name near the start.
    for (const auto& [name, value] : reader.Attributes()) {
        // Names arrive in lower case, so "Type" and "type" count as a repeat.
        if (!seen.insert(name).second) reader.Fail("repeats attribute " + name + ".");
        if (name == "type") {
            options.Type = TypeOf(value, reader);
            typed = true;
        } else if (name == "x") {
            options.X = std::string(TrimSpaces(value));
            // An empty X in the options means the first column, so an attribute written but left
            // blank is refused instead of silently taking that meaning.
            if (options.X.empty()) reader.Fail("has an empty column name in attribute x.");
        } else if (name == "y") {
            options.Y = SeriesOf(value, reader);
        } else if (name == "title") {
            // Validity is tested first, then the length in characters, not bytes: 200 pass, 201 do
            // not.
            if (!IsValidUtf8(value) || CountValidCharacters(value) > kMaxChartTitleCharacters)
                reader.Fail("has a title longer than " + std::to_string(kMaxChartTitleCharacters) +
                            " characters or not UTF-8 text.");
            options.Title = value;
        } else if (name == "width") {
            options.Width = SizeOf(name, value, kMinChartWidth, kMaxChartWidth, reader);
        } else if (name == "height") {
            options.Height = SizeOf(name, value, kMinChartHeight, kMaxChartHeight, reader);
        } else if (name == "table") {
            if (EqualsIgnoreCase(TrimSpaces(value), "yes")) options.Table = true;
            else if (EqualsIgnoreCase(TrimSpaces(value), "no")) options.Table = false;
            else reader.Fail("has table \"" + value + "\"; it takes yes or no.");
        } else {
            reader.Fail("has an unknown attribute " + name +
                        " (it takes type, x, y, title, width, height and table).");
        }
    }
    // ChartOptions already defaults to Column, so a separate flag is needed to tell a missing type
    // from a chosen one.
    if (!typed) reader.Fail("has no type (attribute type: bar, column, line, area or pie).");
    return options;
}

// Booleans are not numeric here: the automatic choice of series passes over them, and naming one
// in y is an error.
bool IsNumericKind(ColumnKind kind) {
    return kind == ColumnKind::Integer || kind == ColumnKind::Decimal || kind == ColumnKind::Float;
}

namespace {

[[noreturn]] void FailData(const ChartOptions& options, const std::string& what) {
    throw PelloraError(kErrorChartData, ServerSource("Utilities", "DrawChart"),
                       "The chart of statement " + std::to_string(options.Statement) + " " + what);
}

// When several columns match the name, the leftmost wins.
std::size_t FindNamed(const ChartOptions& options, const std::vector<Column>& columns, const std::string& name,
                      const char* attribute) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (EqualsFoldingCase(columns[i].Name, name)) return i;
    FailData(options, std::string("names a column \"") + name + "\" in attribute " + attribute +
                       " that its result does not have.");
}

}  // namespace

ChartColumns ResolveChartColumns(const ChartOptions& options, const std::vector<Column>& columns) {
    // Must come first: the default X below is index 0, which needs at least one column.
    if (columns.empty()) FailData(options, "has no columns to draw.");
    ChartColumns chosen;
    chosen.X = options.X.empty() ? 0 : FindNamed(options, columns, options.X, "x");
    // Without y, each numeric column except X becomes a series. For region (text), sales (integer)
    // and cost (decimal), X is 0 and Y is {1, 2}; a pie keeps {1}.
    if (options.Y.empty()) {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (i != chosen.X && IsNumericKind(columns[i].Kind)) chosen.Y.push_back(i);
        if (chosen.Y.empty()) FailData(options, "finds no numeric column for attribute y besides x.");
        // A pie shows one series: the first numeric column.
        if (options.Type == ChartType::Pie) chosen.Y = {chosen.Y.front()};
        // Comes after the pie has been cut to one series, so a pie over nine numeric columns
        // passes while a line chart over them is refused.
        if (chosen.Y.size() > kMaxChartSeries)
            FailData(options, "finds " + std::to_string(chosen.Y.size()) + " numeric columns for attribute y; a chart "
                           "shows at most " + std::to_string(kMaxChartSeries) + ", so name them in attribute y.");
        return chosen;
    }
    // Named series keep their order, and X is not excluded, so a numeric x column may be drawn as
    // well. The series count is not checked again, because SeriesOf has limited it during parsing.
    for (const std::string& name : options.Y) {
        const std::size_t index = FindNamed(options, columns, name, "y");
        if (!IsNumericKind(columns[index].Kind))
            FailData(options, "names column \"" + columns[index].Name + "\" in attribute y, which holds no numbers.");
        chosen.Y.push_back(index);
    }
    // Several named series for a pie are an error, not cut down to the first as in the automatic
    // case.
    if (options.Type == ChartType::Pie && chosen.Y.size() > 1)
        FailData(options, "is a pie and shows one series; attribute y names " + std::to_string(chosen.Y.size()) + ".");
    return chosen;
}

std::size_t ChartCategoryLimit(ChartType type) {
    return type == ChartType::Pie ? kMaxPieSlices : kMaxChartCategories;
}

// The limit itself passes: a pie takes 8 rows and refuses 9, other types take 500 and refuse 501.
void CheckChartRows(const ChartOptions& options, std::size_t rowCount) {
    const std::size_t limit = ChartCategoryLimit(options.Type);
    if (rowCount > limit)
        FailData(options, std::string("is a ") + ChartTypeName(options.Type) + " of " + std::to_string(rowCount) +
                           " rows; it shows at most " + std::to_string(limit) + " categories.");
}

// NULL gives an empty optional, which callers can tell from a real 0. Infinity and NaN are refused
// even if they parse. `row` counts from 0 and is shown from 1, and the quoted text is cut to 40
// characters to keep the message short.
std::optional<double> ChartNumber(const ChartOptions& options, const Cell& cell, const Column& column, std::size_t row) {
    if (cell.IsNull) return std::nullopt;
    const auto number = ParseNumber(cell.Value);
    if (!number || !std::isfinite(*number))
        FailData(options, "reads \"" + Utf8ForDisplay(std::string(FirstCharacters(cell.Value, 40))) + "\" in row " +
                           std::to_string(row + 1) + " of column \"" + column.Name + "\" (attribute y), not a number.");
    return *number;
}

}  // namespace pellora
