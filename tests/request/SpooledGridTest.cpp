// A fixed-width grid whose rows pass the spool's threshold, through a whole
// request on the installation's SQLite file: the mailed body holds the grid
// of all the rows, and neither a sent request nor a failed one leaves a file.
#include "common/SpooledText.h"
#include "RequestTestSupport.h"

#include "server/format/RowSpool.h"
#include "server/format/TextGrid.h"
#include "support/OpenFiles.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// The count must be large enough to pass kRowSpoolMemoryBytes, which the first test checks, and to
// reach the failing row 85000 of the second.
constexpr int kRows = 100000;

// The search goes depth first over the leaves: a node with parts is never returned itself, and
// nullptr means that no leaf is plain text.
const MimeNode* PlainText(const MimeNode& node) {
    if (node.Parts.empty()) return node.ContentType == "text/plain" ? &node : nullptr;
    for (const MimeNode& part : node.Parts)
        if (const MimeNode* found = PlainText(part)) return found;
    return nullptr;
}

class SpooledGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        // BigRows must build the same values, because the expected grid comes from it. Row 28 gets
        // 28 % 27 = 1 letter and is name-28a; row 27 gets none.
        install.RunSql("create table big(id int, name text);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                       std::to_string(kRows) +
                       ") insert into big select i, 'name-' || i || substr('abcdefghijklmnopqrstuvwxyz', 1, i % 27) "
                       "from n;");
    }

    // The rows of `big` as the query gives them, built here.
    static RowSet BigRows() {
        static const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
        RowSet rows;
        rows.AddColumn(Column{"id", ColumnKind::Integer});
        rows.AddColumn(Column{"name", ColumnKind::Text});
        for (int i = 1; i <= kRows; ++i) {
            rows.AppendValue(std::to_string(i));
            rows.AppendValue("name-" + std::to_string(i) + kLetters.substr(0, static_cast<std::size_t>(i % 27)));
            rows.EndRow();
        }
        return rows;
    }

    void ExpectNothingLeft() const {
        EXPECT_TRUE(install.TempLeftovers().empty());
        // An unlinked file has no directory entry, so files still open below Temp are checked as
        // well as those left in the folder.
        EXPECT_TRUE(OpenFilesBelow(install.Home() / "Temp").empty());
    }

    RequestInstallation install;
};

TEST_F(SpooledGridTest, TheMailedBodyHoldsTheWholeGridAndNoFileIsLeft) {
    RowSet rows = BigRows();
    // Without this check the test could pass on rows that never left memory.
    ASSERT_GT(SpooledBytes(rows), kRowSpoolMemoryBytes);
    SendMailArguments a = Request();
    a.Query = "/*<title>Names</title>*/ select id, name from big";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const MimeNode* body = PlainText(mail[0]);
    ASSERT_TRUE(body);
    // The title comes from the comment in the query, so both must say Names for the grids to
    // match.
    const MetaDataRow meta{"Names", "", ""};
    const std::string grid = GetTextGrid(rows, false, 0, "", &meta);
    // The grid's text spools too, as a body piece.
    ASSERT_GT(grid.size(), SpooledText::kSpoolAboveBytes);
    EXPECT_NE(body->Body.find(grid), std::string::npos);
    ExpectNothingLeft();
}

TEST_F(SpooledGridTest, RowsFailingOrASpoolThatCannotGrowFailTheRequestInItsStep) {
    struct Case {
        const char* Name;
        std::string Query;
        rlim_t FileBytes;  // 0: no limit
        std::string Found;
    };
    // Row 85000 of 100000 asks abs for the smallest 64-bit integer, which has no positive
    // counterpart. The second query has no such error; its spool is stopped at 256 * 1024 = 262144
    // bytes instead.
    const Case cases[] = {
        {"rows fail past the threshold",
         "select id, abs(case when id = 85000 then -9223372036854775808 else id end), name from big", 0,
         "integer overflow"},
        {"spool cannot grow", "select id, name from big", 256 * 1024,
         "Could not spool the rows of the result to a file in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SendMailArguments a = Request();
        a.Query = c.Query;
        std::optional<FileSizeLimit> limit;
        if (c.FileBytes) limit.emplace(c.FileBytes);
        const PelloraError failure = FailureOf([&] { install.Send(a); });
        // The limit must cover the request alone; the checks below and whatever the test run
        // writes should not be subject to it.
        limit.reset();
        EXPECT_TRUE(failure.Source().ends_with(", t:Exec SQL")) << failure.Source();
        EXPECT_NE(failure.Description().find(c.Found), std::string::npos) << failure.Description();
        EXPECT_TRUE(install.TakePickedUp().empty());
        ExpectNothingLeft();
    }
}

}  // namespace
}  // namespace pellora::test
