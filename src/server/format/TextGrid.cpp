#include "server/format/TextGrid.h"

#include "common/Error.h"
#include "server/format/FormatErrors.h"
#include "server/format/GridValues.h"
#include "server/format/TextBuilder.h"
#include "common/Utf8Text.h"

#include <exception>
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

std::string ColumnName(const RowSet& rows, const GridPosition& at) {
    return at.column ? Utf8ForDisplay(rows.Columns()[*at.column].Name) : std::string();
}

[[noreturn]] void RaiseWidthFailure(const RowSet& rows, const GridPosition& at, const std::exception_ptr& cause) {
    const Failure failure = Describe(cause);
    throw PelloraError(failure.number, kSource,
                       "Could not determine the max field size \r\nField name: " + ColumnName(rows, at) +
                           "\r\nError: " + failure.description);
}

[[noreturn]] void RaiseLineFailure(const RowSet& rows, const GridPosition& at,
                                   const std::exception_ptr& cause) {
    const Failure failure = Describe(cause);
    std::string value;
    std::string record;
    if (at.row && *at.row < rows.RowCount()) {
        record = std::to_string(*at.row + 1);
        if (at.column) value = TextForm(rows.At(*at.row, *at.column), rows.Columns()[*at.column].Kind);
    }
    throw PelloraError(failure.number, kSource,
                       "Could not format a line \r\nField name: " + ColumnName(rows, at) +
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

class GridWriter {
public:
    GridWriter(RowSet& rows, bool noHeader, int width, const std::string& separator,
               const MetaDataRow* meta)
        : rows_(rows), noHeader_(noHeader), width_(width), separator_(separator), meta_(meta) {}

    std::string Write() {
        std::string heading;
        try {
            MeasureColumns();
            AppendMeta(heading);
        } catch (...) {
            RaiseWidthFailure(rows_, at_, std::current_exception());
        }
        TextBuilder text;
        text.Reserve(EstimatedBytes(heading));
        try {
            if (!noHeader_) AppendHeader(heading);
            text.Append(heading);
            AppendRows(text);
            at_.row.reset();
            if (meta_ && !meta_->Footnote.empty()) {
                if (!text.Empty()) text.Append("\r\n");
                text.Append(meta_->Footnote);
            }
        } catch (...) {
            RaiseLineFailure(rows_, at_, std::current_exception());
        }
        return text.Take();
    }

private:
    bool FixedWidth() const { return separator_.empty(); }

    // Room for the grid: exact for fixed width when every value is ASCII;
    // separated values get twice the value bytes, enough for binary cells
    // shown in hex. Room never written is never made resident.
    std::size_t EstimatedBytes(const std::string& heading) const {
        const std::size_t rows = rows_.RowCount() + 2;
        const std::size_t footnote = meta_ ? meta_->Footnote.size() + 2 : 0;
        if (FixedWidth()) {
            std::size_t line = 2;
            for (const std::size_t width : widths_) line += width + 1;
            return heading.size() + rows * line + footnote;
        }
        const std::size_t cells = rows * rows_.ColumnCount();
        return heading.size() + 2 * rows_.ValueBytes() + cells * (separator_.size() + 2) + rows * 2 + footnote;
    }

    void MeasureColumns() {
        if (!FixedWidth()) return;
        const auto& columns = rows_.Columns();
        widths_.reserve(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            at_.column = c;
            const std::size_t values = MaxFieldSize(rows_, c, ResultFormat::Text);
            widths_.push_back(std::max(CheckedCharacterCount(columns[c].Name), values));
        }
    }

    void AppendMeta(std::string& heading) const {
        if (!meta_) return;
        if (!meta_->Title.empty()) AppendGridLine(heading, meta_->Title + "\r\n", 0);
        if (!meta_->Comments.empty()) AppendGridLine(heading, meta_->Comments + "\r\n", 0);
    }

    void AppendHeader(std::string& heading) {
        rows_.MoveFirst();
        at_.row = 0;
        std::string& header = at_.line;
        std::string underline;
        header.clear();
        const auto& columns = rows_.Columns();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            at_.column = c;
            if (FixedWidth()) {
                AppendPadded(header, columns[c].Name, CheckedCharacterCount(columns[c].Name), widths_[c]);
                underline.append(widths_[c], '-');
                underline += ' ';
            } else {
                CheckedCharacterCount(columns[c].Name);
                AppendCsvQuoted(header, columns[c].Name);
                header += separator_;
            }
        }
        RemoveFinalSeparator(header);
        AppendGridLine(heading, header, width_);
        AppendGridLine(heading, underline, width_);
    }

    void AppendRows(TextBuilder& text) {
        if (!text.Empty()) text.Append("\r\n");
        for (std::size_t row = 0; row < rows_.RowCount(); ++row) {
            at_.row = row;
            BuildLine(row);
            if (row > 0) text.Append("\r\n");
            std::string_view line = at_.line;
            if (width_ > 0) line = FirstCharacters(line, static_cast<std::size_t>(width_));
            text.Append(line);
        }
        rows_.MoveFirst();
    }

    void BuildLine(std::size_t row) {
        std::string& line = at_.line;
        line.clear();
        const auto& columns = rows_.Columns();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            at_.column = c;
            const Cell cell = rows_.At(row, c);
            const bool binary = IsBinaryKind(columns[c].Kind);
            if (FixedWidth()) AppendFixedCell(line, cell, binary, widths_[c]);
            else AppendSeparatedCell(line, cell, binary);
        }
        RemoveFinalSeparator(line);
    }

    static void AppendPadded(std::string& line, std::string_view text, std::size_t length,
                             std::size_t width) {
        line.append(text);
        if (width > length) line.append(width - length, ' ');
        line += ' ';
    }

    static void AppendFixedCell(std::string& line, const Cell& cell, bool binary, std::size_t width) {
        const std::size_t start = line.size();
        if (!cell.IsNull) {
            if (binary) AppendBinaryAsHex(line, cell.Value);
            else AppendOnOneLine(line, cell.Value);
        }
        const std::size_t length = CheckedCharacterCount(std::string_view(line).substr(start));
        if (width > length) line.append(width - length, ' ');
        line += ' ';
    }

    void AppendSeparatedCell(std::string& line, const Cell& cell, bool binary) const {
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

    RowSet& rows_;
    bool noHeader_;
    int width_;
    const std::string& separator_;
    const MetaDataRow* meta_;
    std::vector<std::size_t> widths_;
    GridPosition at_;
    mutable std::string scratch_;
};

}  // namespace

std::string GetTextGrid(RowSet& rows, bool noHeader, int width, const std::string& separator,
                        const MetaDataRow* meta) {
    return GridWriter(rows, noHeader, width, separator, meta).Write();
}

}  // namespace pellora
