#include "server/format/TextGrid.h"

#include "common/Error.h"
#include "server/format/FormatErrors.h"
#include "server/format/GridValues.h"
#include "server/format/TextBuilder.h"
#include "common/Utf8Text.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <optional>
#include <vector>

namespace pellora {
namespace {

const std::string kSource = ServerSource("Utilities", "GetTextGrid");

// Where the grid was when something failed, for the failure text.
struct GridPosition {
    std::optional<std::size_t> column;
    std::optional<std::size_t> row;
    std::string line;
};

struct Failure {
    std::int32_t number;
    std::string description;
};

Failure Describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PelloraError& e) {
        return {e.Number(), e.Description()};
    } catch (const std::exception& e) {
        return {kErrorFormatFailure, e.what()};
    }
}

std::string ColumnName(const std::vector<Column>& columns, const GridPosition& at) {
    return at.column ? Utf8ForDisplay(columns[*at.column].Name) : std::string();
}

[[noreturn]] void RaiseWidthFailure(const std::vector<Column>& columns, const GridPosition& at,
                                    const std::exception_ptr& cause) {
    const Failure failure = Describe(cause);
    throw PelloraError(failure.number, kSource,
                       "Could not determine the max field size \r\nField name: " + ColumnName(columns, at) +
                           "\r\nError: " + failure.description);
}

// `rows` holds the rows of the grid from record `firstRecord` (0-based) on.
[[noreturn]] void RaiseLineFailure(const std::vector<Column>& columns, const RowSet* rows, std::size_t firstRecord,
                                   const GridPosition& at, const std::exception_ptr& cause) {
    const Failure failure = Describe(cause);
    std::string value;
    std::string record;
    if (rows && at.row && *at.row < rows->RowCount()) {
        record = std::to_string(firstRecord + *at.row + 1);
        if (at.column) value = TextForm(rows->At(*at.row, *at.column), columns[*at.column].Kind);
    }
    throw PelloraError(failure.number, kSource,
                       "Could not format a line \r\nField name: " + ColumnName(columns, at) +
                           "\r\nField value: " + Utf8ForDisplay(value) + "\r\nRecord number: " + record +
                           "\r\nLine: " + Utf8ForDisplay(at.line) + "\r\nError: " + failure.description);
}

// Appends a value with each CR LF, then CR, then LF shown as one space.
void AppendOnOneLine(std::string& line, std::string_view value) {
    if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
        line.append(value);
        return;
    }
    while (!value.empty()) {
        const auto brk = value.find_first_of("\r\n");
        line.append(value.substr(0, brk));
        if (brk == std::string_view::npos) return;
        line += ' ';
        const bool pair = value[brk] == '\r' && brk + 1 < value.size() && value[brk + 1] == '\n';
        value.remove_prefix(brk + (pair ? 2 : 1));
    }
}

// ASCII text without CR, LF, quotes or edge spaces: a separated value that
// goes out as it is, between quotes, with no pass of its own for each rule.
bool IsPlainSeparatedValue(std::string_view value) {
    if (value.empty()) return true;
    if (value.front() == ' ' || value.back() == ' ') return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == '"' || byte == '\r' || byte == '\n') return false;
    }
    return true;
}

// Writes one grid: at once from a whole row set, or block by block (fixed
// width only once every block has been measured).
class GridWriter {
public:
    GridWriter(const std::vector<Column>& columns, bool noHeader, int width, const std::string& separator,
               const MetaDataRow* meta, OutputBudget* budget)
        : columns_(columns), noHeader_(noHeader), width_(width), separator_(separator), meta_(meta),
          budget_(budget) {}

    OutputBudget* Budget() const { return budget_; }

    std::string Write(RowSet& rows) {
        std::string heading = Heading(&rows);
        TextBuilder text(budget_);
        text.Reserve(EstimatedBytes(rows, heading));
        Guarded(&rows, [&] {
            AppendStart(text, heading);
            AppendRows(text, rows);
            AppendEnd(text);
        });
        rows.MoveFirst();
        return text.Take();
    }

    // A fixed-width grid read twice: each block is measured as it arrives,
    // and written once every block has been.
    void Measure(RowSet& block) {
        try {
            if (widths_.empty()) {
                for (std::size_t c = 0; c < columns_.size(); ++c) {
                    at_.column = c;
                    widths_.push_back(CheckedCharacterCount(columns_[c].Name));
                }
            }
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                at_.column = c;
                widths_[c] = std::max(widths_[c], MaxFieldSize(block, c, ResultFormat::Text));
            }
        } catch (...) {
            RaiseWidthFailure(columns_, at_, std::current_exception());
        }
    }

    // Streaming: the heading with the first block, then each further block,
    // then the footnote. A fixed-width grid is measured before its first block.
    void Begin(TextBuilder& text, const RowSet& first) {
        std::string heading = Heading(nullptr);
        Guarded(&first, [&] {
            AppendStart(text, std::move(heading));
            AppendRows(text, first);
        });
    }
    void Continue(TextBuilder& text, const RowSet& rows) {
        Guarded(&rows, [&] { AppendRows(text, rows); });
    }
    void Finish(TextBuilder& text) {
        Guarded(nullptr, [&] { AppendEnd(text); });
    }

private:
    bool FixedWidth() const { return separator_.empty(); }

    std::string Heading(RowSet* rows) {
        std::string heading;
        try {
            if (rows) MeasureColumns(*rows);
            AppendMeta(heading);
        } catch (...) {
            RaiseWidthFailure(columns_, at_, std::current_exception());
        }
        return heading;
    }

    // `rows`: the block under way, whose first row is record firstRecord_.
    template <typename Body>
    void Guarded(const RowSet* rows, Body&& body) {
        try {
            body();
        } catch (...) {
            RaiseLineFailure(columns_, rows, firstRecord_, at_, std::current_exception());
        }
    }

    // Room for the grid: exact for fixed width when every value is ASCII;
    // separated values get twice the value bytes, enough for binary cells
    // shown in hex. A width cut bounds every line, however long the values.
    // Room never written is never made resident.
    std::size_t EstimatedBytes(const RowSet& rowSet, const std::string& heading) const {
        const std::size_t rows = rowSet.RowCount() + 2;
        const std::size_t footnote = meta_ ? meta_->Footnote.size() + 2 : 0;
        std::size_t lines = 0;
        if (FixedWidth()) {
            std::size_t line = 0;
            for (const std::size_t width : widths_) line += width + 1;
            lines = rows * (CutLength(line) + 2);
        } else {
            const std::size_t cells = rows * rowSet.ColumnCount();
            lines = 2 * rowSet.ValueBytes() + cells * (separator_.size() + 2) + rows * 2;
            if (width_ > 0) lines = std::min(lines, rows * (CutLength(lines) + 2));
        }
        return heading.size() + lines + footnote;
    }

    // Characters of a line of `length` once cut to the width.
    std::size_t CutLength(std::size_t length) const {
        return width_ > 0 ? std::min(length, static_cast<std::size_t>(width_)) : length;
    }

    void MeasureColumns(RowSet& rows) {
        if (!FixedWidth()) return;
        widths_.reserve(columns_.size());
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            at_.column = c;
            const std::size_t values = MaxFieldSize(rows, c, ResultFormat::Text);
            widths_.push_back(std::max(CheckedCharacterCount(columns_[c].Name), values));
        }
    }

    void AppendMeta(std::string& heading) const {
        if (!meta_) return;
        if (!meta_->Title.empty()) AppendGridLine(heading, meta_->Title + "\r\n", 0);
        if (!meta_->Comments.empty()) AppendGridLine(heading, meta_->Comments + "\r\n", 0);
    }

    // The heading and the header line; a failure names the first row's value.
    void AppendStart(TextBuilder& text, std::string heading) {
        if (!noHeader_) AppendHeader(heading);
        text.Append(heading);
    }

    void AppendHeader(std::string& heading) {
        at_.row = 0;
        std::string& header = at_.line;
        std::string underline;
        header.clear();
        std::size_t characters = 0;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            at_.column = c;
            if (FixedWidth()) {
                underline.append(Padding(characters, 0, widths_[c]), '-');
                underline += ' ';
                header.append(columns_[c].Name);
                characters += FinishCell(header, CheckedCharacterCount(columns_[c].Name), widths_[c], characters);
            } else {
                CheckedCharacterCount(columns_[c].Name);
                AppendCsvQuoted(header, columns_[c].Name);
                header += separator_;
            }
        }
        RemoveFinalSeparator(header);
        AppendGridLine(heading, header, width_);
        AppendGridLine(heading, underline, width_);
    }

    // Rows follow the heading, and each other, after CR LF.
    void AppendRows(TextBuilder& text, const RowSet& rows) {
        firstRecord_ = rowsWritten_;
        for (std::size_t row = 0; row < rows.RowCount(); ++row) {
            at_.row = row;
            BuildLine(rows, row);
            if (!text.Empty() || rowsWritten_ > 0) text.Append("\r\n");
            std::string_view line = at_.line;
            if (width_ > 0) line = FirstCharacters(line, static_cast<std::size_t>(width_));
            text.Append(line);
            ++rowsWritten_;
        }
    }

    void AppendEnd(TextBuilder& text) {
        at_.row.reset();
        if (meta_ && !meta_->Footnote.empty()) {
            if (!text.Empty() || rowsWritten_ > 0) text.Append("\r\n");
            text.Append(meta_->Footnote);
        }
    }

    void BuildLine(const RowSet& rows, std::size_t row) {
        std::string& line = at_.line;
        line.clear();
        std::size_t characters = 0;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            at_.column = c;
            const Cell cell = rows.At(row, c);
            const bool binary = IsBinaryKind(columns_[c].Kind);
            if (!FixedWidth()) {
                AppendSeparatedCell(line, cell, binary);
                continue;
            }
            // Measuring checked every value already, so the cells past the cut can be left out.
            if (Full(characters)) break;
            characters += AppendFixedCell(line, cell, binary, widths_[c], characters);
        }
        RemoveFinalSeparator(line);
    }

    bool Full(std::size_t characters) const { return width_ > 0 && characters >= static_cast<std::size_t>(width_); }

    // Spaces that pad `length` characters to the column's width: only as
    // many as the width cut keeps, since a wide column pads every line.
    std::size_t Padding(std::size_t before, std::size_t length, std::size_t columnWidth) const {
        const std::size_t padding = columnWidth > length ? columnWidth - length : 0;
        if (width_ <= 0) return padding;
        const std::size_t kept = static_cast<std::size_t>(width_);
        return before + length >= kept ? 0 : std::min(padding, kept - before - length);
    }

    // Pads the `length` characters of a cell just appended and adds the space
    // after it; returns the characters of the whole cell.
    std::size_t FinishCell(std::string& line, std::size_t length, std::size_t columnWidth, std::size_t before) const {
        const std::size_t padding = Padding(before, length, columnWidth);
        line.append(padding, ' ');
        line += ' ';
        return length + padding + 1;
    }

    std::size_t AppendFixedCell(std::string& line, const Cell& cell, bool binary, std::size_t columnWidth,
                                std::size_t before) const {
        const std::size_t start = line.size();
        if (!cell.IsNull) {
            if (binary) AppendBinaryAsHex(line, cell.Value);
            else AppendOnOneLine(line, cell.Value);
        }
        const std::size_t length = CheckedCharacterCount(std::string_view(line).substr(start));
        return FinishCell(line, length, columnWidth, before);
    }

    void AppendSeparatedCell(std::string& line, const Cell& cell, bool binary) const {
        if (!binary && !cell.IsNull && IsPlainSeparatedValue(cell.Value)) {
            line += '"';
            line.append(cell.Value);
            line += '"';
            line += separator_;
            return;
        }
        scratch_.clear();
        if (!cell.IsNull) {
            if (binary) AppendBinaryAsHex(scratch_, cell.Value);
            else AppendOnOneLine(scratch_, cell.Value);
        }
        CheckedCharacterCount(scratch_);
        AppendCsvQuoted(line, scratch_);
        line += separator_;
    }

    void RemoveFinalSeparator(std::string& line) const {
        if (!separator_.empty() && line.ends_with(separator_)) line.resize(line.size() - separator_.size());
    }

    const std::vector<Column>& columns_;
    bool noHeader_;
    int width_;
    const std::string& separator_;
    const MetaDataRow* meta_;
    OutputBudget* budget_;
    std::vector<std::size_t> widths_;
    GridPosition at_;
    std::size_t rowsWritten_ = 0;
    std::size_t firstRecord_ = 0;  // of the block under way
    mutable std::string scratch_;
};


}  // namespace

std::string GetTextGrid(RowSet& rows, bool noHeader, int width, const std::string& separator,
                        const MetaDataRow* meta, OutputBudget* budget) {
    return GridWriter(rows.Columns(), noHeader, width, separator, meta, budget).Write(rows);
}

class SeparatedGridStream::Writer : public GridWriter {
public:
    using GridWriter::GridWriter;
};

class FixedWidthGrid::Writer : public GridWriter {
public:
    using GridWriter::GridWriter;
};

namespace {

// The grid is written from the spool in blocks of this many rows, or fewer past this many bytes of values.
constexpr std::size_t kWriteRows = 256;
constexpr std::size_t kWriteBytes = std::size_t{64} << 10;

const std::string kFixedWidth;  // no separator

}  // namespace

FixedWidthGrid::FixedWidthGrid(const std::vector<Column>& columns, bool noHeader, int width, const MetaDataRow* meta,
                               OutputBudget* budget, RowSpool& spool)
    : writer_(std::make_unique<Writer>(columns, noHeader, width, kFixedWidth, meta, budget)), spool_(spool) {}

FixedWidthGrid::~FixedWidthGrid() = default;

void FixedWidthGrid::Add(RowSet& block) {
    writer_->Measure(block);
    spool_.Add(block);
}

void FixedWidthGrid::Write(const std::function<void(std::string_view)>& put) {
    bool started = false;
    while (std::unique_ptr<RowSet> block = spool_.NextBlock(kWriteRows, kWriteBytes)) {
        TextBuilder text(writer_->Budget());
        if (started)
            writer_->Continue(text, *block);
        else
            writer_->Begin(text, *block);
        started = true;
        put(text.Take());
    }
    if (!started) return;
    TextBuilder text(writer_->Budget());
    writer_->Finish(text);
    put(text.Take());
}

SeparatedGridStream::SeparatedGridStream(const std::vector<Column>& columns, bool noHeader, int width,
                                         const std::string& separator, const MetaDataRow* meta,
                                         OutputBudget* budget)
    : writer_(std::make_unique<Writer>(columns, noHeader, width, separator, meta, budget)) {
    if (separator.empty()) throw std::logic_error("a fixed-width grid measures every row first");
}

SeparatedGridStream::~SeparatedGridStream() = default;

std::string SeparatedGridStream::Append(const RowSet& rows) {
    TextBuilder text(writer_->Budget());
    if (started_)
        writer_->Continue(text, rows);
    else
        writer_->Begin(text, rows);
    started_ = true;
    return text.Take();
}

std::string SeparatedGridStream::Finish() {
    TextBuilder text(writer_->Budget());
    writer_->Finish(text);
    return text.Take();
}

}  // namespace pellora
