// The meta data row of one statement of a batch: the title, comments,
// footnote and chart that a comment block in the query text gives it. Grids print them
// around their result. Also the text helpers that find those blocks.
#pragma once

#include "server/results/ChartElement.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

struct MetaDataRow {
    std::string Title;
    std::string Comments;
    std::string Footnote;
    std::optional<ChartOptions> Chart = std::nullopt;  // a <chart .../> element
};

// Longest title, comments or footnote, in characters.
inline constexpr std::size_t kMaxMetaDataCharacters = 2000;

// The rows of a batch, one per statement, with the position of the result
// being formatted.
class MetaDataRows {
public:
    MetaDataRows() = default;
    explicit MetaDataRows(std::vector<MetaDataRow> rows) : rows_(std::move(rows)) {}

    const std::vector<MetaDataRow>& Rows() const { return rows_; }
    // The row at the position, or nullptr once past the last row.
    const MetaDataRow* Current() const { return position_ < rows_.size() ? &rows_[position_] : nullptr; }
    void MoveNext() {
        if (position_ < rows_.size()) ++position_;
    }
    void MoveFirst() { position_ = 0; }

private:
    std::vector<MetaDataRow> rows_;
    std::size_t position_ = 0;
};

// The pieces of `text` that follow each `start` marker (found without regard to
// case; an empty marker matches at once) up to the next `end` marker, or to the
// end of the text when there is none.
std::vector<std::string> SplitBetween(std::string_view start, std::string_view text, std::string_view end);

// The first piece of SplitBetween, or empty.
std::string ExtractBetween(std::string_view start, std::string_view text, std::string_view end);

// One row per statement (SplitStatements: a ";" inside a literal, a quoted
// name or a comment ends none), from the first /* ... */ block of each.
// A text longer than kMaxMetaDataCharacters raises 50079; a chart element
// that cannot be read, kErrorBadChartElement.
MetaDataRows ParseQueryMetaData(std::string_view batch);

}  // namespace pellora
