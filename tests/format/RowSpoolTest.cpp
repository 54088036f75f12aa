// The fixed-width grid written from its spool against the grid of all the
// rows at once, and the spool's file: real files in a test folder.
#include "server/format/RowSpool.h"
#include "server/format/TextGrid.h"

#include "FormatTestSupport.h"
#include "support/OpenFiles.h"
#include "support/TempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace pellora {
namespace {

using test::CaughtError;
using test::kNull;
using test::MakeRows;
using test::OpenFilesBelow;
using test::TempFolder;

// `rows` cut into blocks of `size` rows, as a client hands them over.
std::vector<std::unique_ptr<RowSet>> Blocks(const RowSet& rows, std::size_t size) {
    std::vector<std::unique_ptr<RowSet>> blocks;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        if (row % size == 0) {
            blocks.push_back(std::make_unique<RowSet>());
            for (const Column& column : rows.Columns()) blocks.back()->AddColumn(column);
        }
        for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
            const Cell cell = rows.At(row, column);
            if (cell.IsNull) blocks.back()->AppendNull();
            else blocks.back()->AppendValue(cell.Value);
        }
        blocks.back()->EndRow();
    }
    return blocks;
}

struct GridShape {
    bool NoHeader = false;
    int Width = 0;
    const MetaDataRow* Meta = nullptr;
};

class SpooledGrid {
public:
    SpooledGrid(const RowSet& rows, std::size_t memoryBytes, const std::filesystem::path& folder)
        : spool_(rows.Columns(), [folder] { return folder; }, memoryBytes) {}

    std::string Render(const RowSet& rows, std::size_t blockRows, const GridShape& shape) {
        FixedWidthGrid grid(rows.Columns(), shape.NoHeader, shape.Width, shape.Meta, nullptr, spool_);
        for (auto& block : Blocks(rows, blockRows)) grid.Add(*block);
        std::string text;
        grid.Write([&text](std::string_view piece) { text.append(piece); });
        return text;
    }
    const RowSpool& Spool() const { return spool_; }

private:
    RowSpool spool_;
};

const MetaDataRow kMeta{"Quarterly report", "All regions", "Source: ledger"};
const MetaDataRow kTitleOnly{"Staff", "", ""};

// Every case of the whole grid's tests, and a widest value in the last
// block, in one-row blocks: in memory and from the file, the same text.
TEST(FixedWidthGrid, EqualsTheWholeGridInMemoryAndFromItsFile) {
    RowSet people = MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}},
                             {{"1", "Ann"}, {"22", "Bartholomew"}, {"3", kNull}, {"", ""}});
    RowSet longName = MakeRows({{"description", ColumnKind::Text}}, {{"a"}, {"bc"}});
    RowSet breaks = MakeRows({{"v", ColumnKind::Text}}, {{"a\r\nb"}, {"x\ry\nz"}});
    RowSet binary = MakeRows({{"bin", ColumnKind::Binary}, {"blob", ColumnKind::LongBinary}},
                             {{std::string("\x0A\xFF", 2), std::string("\0\x80", 2)}, {"", kNull}, {kNull, "z"}});
    RowSet unicode = MakeRows({{"city", ColumnKind::Text}, {"n", ColumnKind::Integer}},
                              {{"\xC5\x81\xC3\xB3\x64\xC5\xBA", "1"}, {"Oslo", "2"}, {"Rom", "3"}});
    RowSet widestLast = MakeRows({{"k", ColumnKind::Text}, {"v", ColumnKind::Text}},
                                 {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "a much wider value than the rest"}});
    struct Case {
        const char* Name;
        RowSet* Rows;
        GridShape Shape;
    };
    const Case cases[] = {
        {"widths, NULL and empty", &people, {}},
        {"long column name", &longName, {}},
        {"width cut with title, comments and footnote", &people, {false, 10, &kMeta}},
        {"no header with title", &people, {true, 0, &kTitleOnly}},
        {"no header, no meta", &people, {true, 0, nullptr}},
        {"line breaks", &breaks, {}},
        {"binary in hexadecimal", &binary, {}},
        {"character widths", &unicode, {}},
        {"a cut that never splits a character", &unicode, {true, 2, nullptr}},
        {"widest value in the last block", &widestLast, {false, 0, &kMeta}},
        {"widest value in the last block, cut", &widestLast, {false, 12, nullptr}},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string whole = GetTextGrid(*c.Rows, c.Shape.NoHeader, c.Shape.Width, "", c.Shape.Meta);
        for (const std::size_t memoryBytes : {kRowSpoolMemoryBytes, std::size_t{0}}) {
            SpooledGrid grid(*c.Rows, memoryBytes, folder.Path());
            EXPECT_EQ(grid.Render(*c.Rows, 1, c.Shape), whole);
            EXPECT_EQ(grid.Spool().InFile(), memoryBytes == 0);
        }
    }
}

TEST(FixedWidthGrid, NoRowsGiveNoText) {
    RowSet none = MakeRows({{"id", ColumnKind::Integer}}, {});
    TempFolder folder;
    SpooledGrid grid(none, 0, folder.Path());
    EXPECT_EQ(grid.Render(none, 1, {false, 0, &kMeta}), "");
    EXPECT_FALSE(grid.Spool().InFile());
}

// Rows whose cells come to exactly the threshold stay in memory; one byte
// more and they go to the file; the grid is the same either way.
TEST(FixedWidthGrid, JustUnderAndJustOverTheSpoolThresholdGiveTheWholeGrid) {
    // A cell is a byte of length and its value: 8 bytes of id and 41 of name.
    constexpr std::size_t kRowBytes = 8 + 41;
    const std::size_t fullRows = (kRowSpoolMemoryBytes - 9 - 60) / kRowBytes;
    const std::size_t lastValue = kRowSpoolMemoryBytes - fullRows * kRowBytes - 9;
    TempFolder folder;
    for (const std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra ? "just over" : "just under");
        RowSet rows;
        rows.AddColumn(Column{"id", ColumnKind::Integer});
        rows.AddColumn(Column{"name", ColumnKind::Text});
        for (std::size_t row = 0; row <= fullRows; ++row) {
            char id[8];
            std::snprintf(id, sizeof id, "%07zu", row);
            rows.AppendValue(id);
            const std::size_t bytes = row < fullRows ? 40 : lastValue + extra;
            rows.AppendValue(std::string(bytes - row % 7, 'a' + static_cast<char>(row % 26)) +
                             std::string(row % 7, '.'));
            rows.EndRow();
        }
        ASSERT_EQ(SpooledBytes(rows), kRowSpoolMemoryBytes + extra);
        const MetaDataRow meta{"Title", "", "Footnote"};
        SpooledGrid grid(rows, kRowSpoolMemoryBytes, folder.Path());
        EXPECT_EQ(grid.Render(rows, 128, {false, 0, &meta}), GetTextGrid(rows, false, 0, "", &meta));
        EXPECT_EQ(grid.Spool().InFile(), extra == 1);
    }
}

// A failure while measuring a later block reads as the whole grid's does.
TEST(FixedWidthGrid, FailureWhileMeasuringALaterBlockNamesTheColumn) {
    RowSet rows = MakeRows({{"id", ColumnKind::Integer}, {"name", ColumnKind::Text}}, {{"1", "Ann"}, {"22", "A\xFF"}});
    const PelloraError whole = CaughtError([&] { GetTextGrid(rows, false, 0, "", nullptr); });
    TempFolder folder;
    SpooledGrid grid(rows, 0, folder.Path());
    const PelloraError spooled = CaughtError([&] { grid.Render(rows, 1, {}); });
    EXPECT_EQ(spooled.Number(), whole.Number());
    EXPECT_EQ(spooled.Source(), whole.Source());
    EXPECT_EQ(spooled.Description(), whole.Description());
}

// Cells come back from the file as they went: NULL apart from empty, bytes
// of every value, values longer than a read, in blocks of the size asked for.
TEST(RowSpool, CellsComeBackFromTheFileAsTheyWent) {
    RowSet rows;
    rows.AddColumn(Column{"n", ColumnKind::Integer});
    rows.AddColumn(Column{"bytes", ColumnKind::LongBinary});
    for (std::size_t row = 0; row < 1000; ++row) {
        rows.AppendValue(std::to_string(row));
        if (row % 5 == 0) rows.AppendNull();
        else if (row % 5 == 1) rows.AppendValue("");
        else if (row == 502) rows.AppendValue(std::string(600 * 1024, '\x80'));
        else rows.AppendValue(std::string("\0\xFF\x7F", 3) + std::string(row, 'v'));
        rows.EndRow();
    }
    TempFolder folder;
    RowSpool spool(rows.Columns(), [&] { return folder.Path(); }, 0);
    for (auto& block : Blocks(rows, 33)) spool.Add(*block);
    ASSERT_TRUE(spool.InFile());
    EXPECT_EQ(spool.RowCount(), 1000u);
    std::size_t row = 0;
    while (std::unique_ptr<RowSet> block = spool.NextBlock(7, 1 << 20)) {
        ASSERT_LE(block->RowCount(), 7u);
        ASSERT_EQ(block->Columns()[1].Kind, ColumnKind::LongBinary);
        for (std::size_t r = 0; r < block->RowCount(); ++r, ++row) {
            for (std::size_t c = 0; c < 2; ++c) {
                const Cell want = rows.At(row, c);
                const Cell got = block->At(r, c);
                ASSERT_EQ(got.IsNull, want.IsNull) << "row " << row;
                ASSERT_EQ(got.Value, want.Value) << "row " << row;
            }
        }
    }
    EXPECT_EQ(row, 1000u);
}

// The file has no name, is its owner's alone, and goes with the spool; the
// request's folder it goes in is made owner-only when missing.
TEST(RowSpool, TheFileIsUnnamedOwnerOnlyAndGoesWithTheSpool) {
    TempFolder home;
    const std::filesystem::path folder = home.Path() / "Temp" / "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    RowSet rows = MakeRows({{"v", ColumnKind::Text}}, {{"one"}, {"two"}});
    {
        RowSpool spool(rows.Columns(), [&] { return folder; }, 0);
        for (auto& block : Blocks(rows, 1)) spool.Add(*block);
        ASSERT_TRUE(spool.InFile());
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        const std::vector<std::string> open = OpenFilesBelow(folder);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_TRUE(open[0].ends_with("(deleted)")) << open[0];
        // The descriptor's own mode: the file can no longer be reached by name.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).string() != open[0]) continue;
            struct stat info {};
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
    EXPECT_TRUE(OpenFilesBelow(folder).empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A file that cannot be made or written fails with errno's number and a
// text naming the folder and the step, and leaves no file open.
TEST(RowSpool, AFileThatCannotBeMadeOrWrittenFailsClearly) {
    TempFolder home;
    home.Write("Temp/taken", "a file where the folder should be");
    RowSet rows;
    rows.AddColumn(Column{"v", ColumnKind::Text});
    for (int row = 0; row < 64; ++row) {
        rows.AppendValue(std::string(16 * 1024, 'x'));
        rows.EndRow();
    }
    struct Case {
        const char* Name;
        std::filesystem::path Folder;
        std::size_t FileBytes;  // the most a file may grow to; 0: no limit
        int Number;
        const char* Step;
    };
    const Case cases[] = {
        {"folder taken by a file", home.Path() / "Temp" / "taken", 0, EEXIST, "while making its folder: File exists"},
        {"file size limit reached", home.Path() / "Temp" / "full", 300 * 1024, EFBIG,
         "while writing it: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::optional<test::FileSizeLimit> limit;
        if (c.FileBytes) limit.emplace(c.FileBytes);
        RowSpool spool(rows.Columns(), [&] { return c.Folder; }, 0);
        const PelloraError error = CaughtError([&] {
            for (auto& block : Blocks(rows, 4)) spool.Add(*block);
            while (spool.NextBlock(100, 1 << 20)) {
            }
        });
        limit.reset();
        EXPECT_EQ(error.Number(), c.Number);
        EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, RowSpool");
        EXPECT_EQ(error.Description(), "Could not spool the rows of the result to a file in " + c.Folder.string() +
                                           " " + c.Step);
    }
    EXPECT_TRUE(OpenFilesBelow(home.Path()).empty());
}

// A file cut behind the spool's back (as by a failing disk) fails the read
// with EIO instead of giving fewer rows.
TEST(RowSpool, AFileCutShortFailsTheReadInsteadOfLosingRows) {
    TempFolder folder;
    RowSet rows;
    rows.AddColumn(Column{"v", ColumnKind::Text});
    for (int row = 0; row < 1000; ++row) {
        rows.AppendValue(std::string(1000, 'r'));
        rows.EndRow();
    }
    RowSpool spool(rows.Columns(), [&] { return folder.Path(); }, 0);
    for (auto& block : Blocks(rows, 100)) spool.Add(*block);
    ASSERT_TRUE(spool.NextBlock(10, 1 << 20));  // the last bytes are written before the first read
    const std::vector<std::string> open = OpenFilesBelow(folder.Path());
    ASSERT_EQ(open.size(), 1u);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == open[0]) {
            ASSERT_EQ(::truncate(entry.path().c_str(), 500 * 1000), 0);
        }
    }
    const PelloraError error = CaughtError([&] {
        while (spool.NextBlock(10, 1 << 20)) {
        }
    });
    EXPECT_EQ(error.Number(), EIO);
    EXPECT_EQ(error.Description(), "Could not spool the rows of the result to a file in " + folder.Path().string() +
                                       " while reading it back: Input/output error");
}

}  // namespace
}  // namespace pellora
