// What SQL Server would run, as text: no SQL Server can run here, so these
// check the replacements and the statements chosen, not their effect.
#include "config/setup/ApiKeyGenerator.h"
#include "config/setup/DatabaseSetup.h"
#include "config/setup/ProcedureSetup.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::config {
namespace {

// Checks the text that setup hands to SQL Server, plus two neighbours of that work: the file
// offered for viewing and the API key generator. A table of cases pins down how
// AdaptSqlServerScript rewrites a script, and later tests look at the statement list built around
// it, at the shipped script itself and at the failure when no script is found. The last test
// splits the outbox script at its GO lines. The tests share no state: each uses literal text, its
// own temporary folder or the install folder under PELLORA_SOURCE_DIR.
struct AdaptCase {
    const char* name;
    const char* script;
    bool exists;
    bool allowTempTables;
    const char* expected;
};

class AdaptScriptTest : public testing::TestWithParam<AdaptCase> {};

TEST_P(AdaptScriptTest, ReplacesAsAsked) {
    const AdaptCase& c = GetParam();
    EXPECT_EQ(AdaptSqlServerScript(c.script, c.exists, c.allowTempTables), c.expected);
}

// GoogleTest takes only letters, digits and underscores in a parameter name, and no name twice, so
// each case is named in one word. With exists set, only the first CREATE PROCEDURE turns into
// ALTER, whatever its case; the one inside EXEC stays. With allowTempTables set, the two markers
// become the ends of a block comment, written back in lower case, so the RETURN between them no
// longer runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptScriptTest,
    testing::Values(
        AdaptCase{"NewProcedureKeepsCreate", "CREATE PROCEDURE p AS SELECT 1", false, false,
                  "CREATE PROCEDURE p AS SELECT 1"},
        AdaptCase{"ExistingAltersFirstOnly", "create Procedure p AS EXEC('CREATE PROCEDURE q AS SELECT 2')", true,
                  false, "ALTER PROCEDURE p AS EXEC('CREATE PROCEDURE q AS SELECT 2')"},
        AdaptCase{"TempTablesCommentTheBlockAnyCase", "A\n--SQLSTART\nIF 1=1 RETURN\n--SqlEnd\nB\n", false, true,
                  "A\n/* --sqlstart\nIF 1=1 RETURN\n--sqlend */\nB\n"},
        AdaptCase{"EveryBlock", "--sqlstart\nx\n--sqlend\n--sqlstart\ny\n--sqlend", false, true,
                  "/* --sqlstart\nx\n--sqlend */\n/* --sqlstart\ny\n--sqlend */"},
        AdaptCase{"NoTempTablesKeepsTheBlock", "--sqlstart\nx\n--sqlend", true, false, "--sqlstart\nx\n--sqlend"}),
    [](const testing::TestParamInfo<AdaptCase>& tested) { return std::string(tested.param.name); });

TEST(SqlServerStatementsTest, GrantsOnlyForAllUsers) {
    const std::vector<std::string> all = SqlServerStatements("CREATE PROCEDURE p AS SELECT 1", false, false,
                                                             AccessType::Public);
    // Stops the test here on a wrong count, since the next lines index the vector.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "CREATE PROCEDURE p AS SELECT 1");
    EXPECT_EQ(all[1], "GRANT EXECUTE ON sp_sendPLR to PUBLIC");
    // exists is true here, hence ALTER; Sysadmin adds no GRANT, so one statement remains.
    const std::vector<std::string> admins = SqlServerStatements("CREATE PROCEDURE p AS SELECT 1", true, true,
                                                                AccessType::Sysadmin);
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0], "ALTER PROCEDURE p AS SELECT 1");
}

// The shipped script: its first "CREATE PROCEDURE" must be the statement,
// not a comment that mentions it, or an update would run CREATE again.
TEST(SqlServerStatementsTest, ShippedScriptAltersItsProcedureAndOpensItsBlock) {
    const std::string script = ReadProcedureScript(PELLORA_SOURCE_DIR "/install");
    const std::string adapted = AdaptSqlServerScript(script, true, true);
    // The line breaks on both sides demand that the statement fill a line of its own.
    EXPECT_NE(adapted.find("\nALTER PROCEDURE sp_sendPLR\n"), std::string::npos);
    // Only the first match is ever replaced, so finding none afterwards proves the script holds
    // the phrase once.
    EXPECT_EQ(adapted.find("CREATE PROCEDURE"), std::string::npos);
    const std::size_t open = adapted.find("/* --sqlstart");
    const std::size_t close = adapted.find("--sqlend */");
    // substr throws when its start is npos, so both markers must be found before the block is cut
    // out.
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    EXPECT_NE(adapted.substr(open, close - open).find("temporary tables"), std::string::npos);
}

TEST(SqlServerStatementsTest, MissingScriptIsTheCreateStepsFailure) {
    const test::TempFolder empty;
    try {
        ReadProcedureScript(empty.Path());
        FAIL() << "no script, yet read";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.Title(), "SQL Error");
        // rfind with position 0 can match only at the start, so this reads as "begins with
        // kCreateFailure and a line break".
        EXPECT_EQ(std::string(error.what()).rfind(std::string(kCreateFailure) + "\r\n", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find(kProcedureScript), std::string::npos);
    }
}

TEST(ReviewFileTest, TheScriptOrTheNewestInstalledExtensionFile) {
    const test::TempFolder share;
    // Version folders must compare as numbers: as text, 9.6 would rank above 15. Folder 16 is
    // newer still but has no pellora.control, so it must be passed over. The SQL file's name is
    // built from default_version, here 1.1, even when that is not the control file's first line.
    share.Write("9.6/extension/pellora.control", "default_version = '1.0'\n");
    share.Write("9.6/extension/pellora--1.0.sql", "old");
    share.Write("15/extension/pellora.control", "comment = 'x'\ndefault_version = '1.1'\n");
    share.Write("15/extension/pellora--1.1.sql", "new");
    share.Write("16/extension/other.control", "default_version = '9'\n");
    EXPECT_EQ(ReviewFile(true, share.Path(), share.Path()), share.Path() / "15/extension/pellora--1.1.sql");
    // A folder that does not exist gives an empty path, not an exception; the same holds below for
    // a folder without the script.
    EXPECT_EQ(ReviewFile(true, share.Path(), share.Path() / "missing"), std::filesystem::path());
    EXPECT_EQ(ReviewFile(false, PELLORA_SOURCE_DIR "/install", share.Path()).filename(), kProcedureScript);
    EXPECT_EQ(ReviewFile(false, share.Path(), share.Path()), std::filesystem::path());
}

TEST(ApiKeyTest, FreshHexKeys) {
    const std::string first = NewApiKey();
    // 48 hex digits stand for 24 bytes, or 192 bits.
    EXPECT_EQ(first.size(), 48u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, NewApiKey());
}

// The outbox script as setup-db sends it to SQL Server: batch by batch at
// its GO lines, CREATE OR ALTER PROCEDURE first in its batch as SQL Server
// demands, no GO left in any batch, nothing of the script dropped.
TEST(SqlServerOutboxSetup, SendsTheScriptBatchByBatch) {
    const std::string script =
        test::ReadFile(std::string(PELLORA_SOURCE_DIR) + "/install/" + OutboxScriptName(SqlDialect::SqlServer));
    const std::vector<std::string> batches = OutboxScriptStatements(SqlDialect::SqlServer, script);
    ASSERT_EQ(batches.size(), 5u);
    std::size_t procedures = 0;
    std::size_t characters = 0;
    for (const std::string& batch : batches) {
        EXPECT_EQ(batch.find("\nGO\n"), std::string::npos) << batch;
        characters += batch.size();
        if (batch.find("CREATE OR ALTER PROCEDURE") == std::string::npos) continue;
        ++procedures;
        // Compares with the first character that is no blank or line break, so not even a comment
        // may come before the procedure.
        EXPECT_EQ(batch.find("CREATE OR ALTER PROCEDURE"), batch.find_first_not_of(" \r\n")) << batch.substr(0, 80);
    }
    EXPECT_EQ(procedures, 1u);
    // Each GO line and each comment-only part is all that is left out.
    EXPECT_GT(characters, script.size() * 3 / 5);
    // GO counts in any case and with blanks around it, line ends come back as a plain newline, and
    // the last part is dropped because it holds only a comment.
    EXPECT_EQ(OutboxScriptStatements(SqlDialect::SqlServer, "SELECT 1\r\ngo\r\nSELECT 2\r\n  GO  \r\n-- done\r\n"),
              (std::vector<std::string>{"SELECT 1\n", "SELECT 2\n"}));
}

}  // namespace
}  // namespace pellora::config
