/*
 * Checks a table of values that is filled cell by cell, closed row by row and read by index or
 * with a cursor. Columns are declared first, then each row takes one value or NULL per column
 * before EndRow accepts it. The larger tests write rows derived from a running number and
 * recompute them on reading, so a lost, shifted or altered value shows up. They also cover the
 * memory the table uses and the handing over of rows from one table to another.
 */
#include "server/results/RowSet.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

RowSet TwoColumns() {
    RowSet rows;
    rows.AddColumn({.Name = "id", .Kind = ColumnKind::Integer});
    rows.AddColumn({.Name = "data", .Kind = ColumnKind::Binary});
    return rows;
}

TEST(RowSetTest, KeepsNullApartFromEmptyAndBytesAsGiven) {
    RowSet rows = TwoColumns();
    rows.AppendValue("1");
    rows.AppendValue(std::string_view("\0\xff", 2));
    rows.EndRow();
    rows.AppendNull();
    rows.AppendValue("");
    rows.EndRow();

    ASSERT_EQ(rows.RowCount(), 2u);
    EXPECT_EQ(rows.At(0, 0).Value, "1");
    EXPECT_EQ(rows.At(0, 1).Value, std::string_view("\0\xff", 2));
    EXPECT_TRUE(rows.At(1, 0).IsNull);
    EXPECT_FALSE(rows.At(1, 1).IsNull);
    EXPECT_EQ(rows.At(1, 1).Value, "");
    EXPECT_EQ(rows.FindColumn("data"), 1u);
    // Lookup by name respects case, and a miss gives an empty result instead of an exception.
    EXPECT_FALSE(rows.FindColumn("Data"));
    EXPECT_THROW(rows.At(2, 0), std::out_of_range);
}

TEST(RowSetTest, CursorWalksEveryRowAndStartsAgain) {
    RowSet rows = TwoColumns();
    for (int i = 0; i < 3; ++i) {
        rows.AppendValue(std::to_string(i));
        rows.AppendNull();
        rows.EndRow();
    }
    std::string seen;
    for (rows.MoveFirst(); !rows.IsEOF(); rows.MoveNext()) seen += rows.Current(0).Value;
    // The loop leaves the cursor behind the last row. MoveFirst has to bring it back, which adds
    // the second "0" to "012".
    rows.MoveFirst();
    seen += rows.Current(0).Value;
    EXPECT_EQ(seen, "0120");

    RowSet empty = TwoColumns();
    EXPECT_TRUE(empty.IsBOF());
    EXPECT_TRUE(empty.IsEOF());
}

TEST(RowSetTest, RowsMustBeCompleteAndColumnsComeFirst) {
    RowSet rows = TwoColumns();
    rows.AppendValue("1");
    // One value for two columns leaves the row incomplete.
    EXPECT_THROW(rows.EndRow(), std::logic_error);
    // The value already appended fixes the layout, even though no row has been closed.
    EXPECT_THROW(rows.AddColumn({.Name = "late"}), std::logic_error);
}

TEST(RowSetTest, CostsLittleMoreThanItsValues) {
    RowSet rows = TwoColumns();
    std::size_t valueBytes = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string value = "value " + std::to_string(i);
        rows.AppendValue(value);
        rows.AppendValue(value);
        rows.EndRow();
        valueBytes += 2 * value.size();
    }
    // The bound allows twice the value bytes plus 16 bytes for each of the two cells in a row.
    EXPECT_LT(rows.MemoryBytes(), 2 * valueBytes + 16 * 2 * rows.RowCount());
}

// Values of every size, an empty one or NULL at any place, and one larger than
// a whole block, kept exactly through block changes and moves between sets.
std::string ValueFor(int i) {
    if (i % 7 == 3) return {};
    // 5 MiB in one value. 40000 leaves 2 when divided by 7 and 4 when divided by 11, so this row
    // is neither empty nor NULL.
    if (i == 40000) return std::string(5u << 20, 'L');
    return std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + std::to_string(i);
}

void AppendNumbered(RowSet& rows, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (i % 11 == 5) {
            rows.AppendNull();
        } else {
            rows.AppendValue(ValueFor(i));
        }
        // The second column holds the plain number, so a row that ends up in the wrong place is
        // noticed even where the first column is NULL or empty.
        rows.AppendValue(std::to_string(i));
        rows.EndRow();
    }
}

void ExpectNumbered(const RowSet& rows, std::size_t firstRow, int from, int to) {
    for (int i = from; i < to; ++i) {
        // Row firstRow holds number from, so the two may start at different offsets.
        const std::size_t row = firstRow + static_cast<std::size_t>(i - from);
        const Cell cell = rows.At(row, 0);
        ASSERT_EQ(cell.IsNull, i % 11 == 5) << i;
        if (!cell.IsNull) {
            ASSERT_EQ(cell.Value, ValueFor(i)) << i;
        }
        ASSERT_EQ(rows.At(row, 1).Value, std::to_string(i)) << i;
    }
}

TEST(RowSetTest, ValuesSurviveBlockChangesAndMovesBetweenSets) {
    RowSet fetched = TwoColumns();
    AppendNumbered(fetched, 0, 60000);
    ExpectNumbered(fetched, 0, 0, 60000);

    RowSet empty = TwoColumns();
    empty.TakeRowsFrom(fetched);
    // The rows are moved, not copied: the source is left with none.
    EXPECT_EQ(fetched.RowCount(), 0u);
    ASSERT_EQ(empty.RowCount(), 60000u);
    ExpectNumbered(empty, 0, 0, 60000);

    // Moved behind rows already held, then grown further.
    RowSet more = TwoColumns();
    AppendNumbered(more, 60000, 61000);
    empty.TakeRowsFrom(more);
    AppendNumbered(empty, 61000, 62000);
    ASSERT_EQ(empty.RowCount(), 62000u);
    ExpectNumbered(empty, 0, 0, 62000);

    RowSet other;
    other.AddColumn({.Name = "only"});
    // One column against two: rows can only move between tables whose columns agree.
    EXPECT_THROW(other.TakeRowsFrom(empty), std::logic_error);
}

}  // namespace
}  // namespace pellora
