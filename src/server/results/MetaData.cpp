/*
 * Turns the text of a batch into one meta data row per statement. ParseQueryMetaData splits the
 * batch, takes the first block comment of each statement and pulls the tagged texts out of it with
 * ExtractBetween, which rests on SplitBetween. CheckedItem limits the length of each text, and
 * ParseChartElement reads the chart from the same block. Statement numbers start at 1 and serve
 * the error messages.
 */
#include "server/results/MetaData.h"
#include "server/results/BatchText.h"
#include "common/Utf8Text.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "server/results/ResultErrors.h"
#include "common/TextEncoding.h"

#include <optional>


namespace pellora {
namespace {

// Counts characters, not bytes; exactly 2000 pass. The message spells the number out, so it must
// change along with kMaxMetaDataCharacters.
std::string CheckedItem(std::string text, const char* what, std::size_t statement) {
    if (CountValidCharacters(text) > kMaxMetaDataCharacters)
        throw PelloraError(kErrorMetaDataTooLong, ServerSource("MSSQL", "ParseQueryMetaData"),
                           std::string("The ") + what + " of statement " + std::to_string(statement) +
                               " is longer than 2000 characters.");
    return text;
}

}  // namespace

// Offsets found in the lower-case copy cut the original text, so both must line up byte for byte.
// With "<b>" and "</b>", "x<B>1</B><b>2" gives "1", then "2", which runs to the end for want of an
// end marker.
std::vector<std::string> SplitBetween(std::string_view start, std::string_view text, std::string_view end) {
    // One lower-case copy, searched by offset, keeps long batches linear.
    const std::string lowered = LowerText(text);
    const std::string startLower = LowerText(start);
    const std::string endLower = LowerText(end);
    std::vector<std::string> items;
    std::size_t rest = 0;
    while (rest < text.size()) {
        const std::size_t found = lowered.find(startLower, rest);
        if (found == std::string::npos) break;
        const std::size_t itemStart = found + startLower.size();
        // An empty end marker means "to the end of the text". Searching for it would match at
        // once, and with an empty start marker too the loop would not advance.
        const std::size_t itemEnd = endLower.empty() ? std::string::npos : lowered.find(endLower, itemStart);
        if (itemEnd == std::string::npos) {
            items.emplace_back(text.substr(itemStart));
            break;
        }
        items.emplace_back(text.substr(itemStart, itemEnd - itemStart));
        // Continues behind the end marker, so pieces do not overlap.
        rest = itemEnd + endLower.size();
    }
    return items;
}

std::string ExtractBetween(std::string_view start, std::string_view text, std::string_view end) {
    std::vector<std::string> items = SplitBetween(start, text, end);
    return items.empty() ? std::string() : std::move(items.front());
}

MetaDataRows ParseQueryMetaData(std::string_view batch) {
    std::vector<MetaDataRow> rows;
    std::size_t number = 0;
    for (const std::string_view statement : SplitStatements(batch)) {
        ++number;
        MetaDataRow row;
        const std::optional<std::size_t> comment = FirstBlockComment(statement);
        const std::string block = comment ? ExtractBetween("/*", statement.substr(*comment), "*/") : std::string();
        if (!block.empty()) {
            // Each tag is searched for separately in the whole block, so their order is free.
            row.Title = CheckedItem(ExtractBetween("<title>", block, "</title>"), "title", number);
            row.Comments = CheckedItem(ExtractBetween("<comments>", block, "</comments>"), "comments", number);
            row.Footnote = CheckedItem(ExtractBetween("<footnote>", block, "</footnote>"), "footnote", number);
            row.Chart = ParseChartElement(block, number);
        }
        // Pushed even for a statement without a comment, so that row i stays with statement i + 1.
        rows.push_back(std::move(row));
    }
    return MetaDataRows(std::move(rows));
}

}  // namespace pellora
