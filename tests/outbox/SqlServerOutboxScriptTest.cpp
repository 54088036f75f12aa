// The T-SQL outbox script for SQL Server 2016 and later, read as text: no
// SQL Server can run here. What is checked is what would drift unseen: the
// parameters against the HTTP procedure's, the argument names against the
// daemon's (as the PostgreSQL outbox script, run end to end, sends them),
// and where the caller and the rights come from.
#include "server/outbox/OutboxSql.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace pellora::test {
namespace {

std::string Script(const std::string& name) { return ReadFile(std::string(PELLORA_SOURCE_DIR) + "/install/" + name); }

const std::string& Outbox() {
    static const std::string text = Script("sp_sendPLR_outbox_sqlserver.sql");
    return text;
}

std::vector<std::string> Matches(const std::string& text, const std::regex& pattern, int group = 1) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[group].str());
    return found;
}

// "@name type = default" of the procedure's declaration, in order.
std::vector<std::string> Parameters(const std::string& script) {
    const std::size_t start = script.find("PROCEDURE");
    const std::size_t end = script.find("\nAS\n", start);
    return Matches(script.substr(start, end - start), std::regex(R"((@\w+ [\w()]+ = N?'?[\w-]*'?))"));
}

// The names of the JSON object the procedure sends.
std::set<std::string> JsonNames(const std::string& tsql) {
    const std::size_t start = tsql.find("SELECT @recipients");
    const std::size_t end = tsql.find("FOR JSON", start);
    const std::vector<std::string> names = Matches(tsql.substr(start, end - start), std::regex(R"(AS (\w+))"));
    return {names.begin(), names.end()};
}

TEST(SqlServerOutboxScript, TakesTheParametersOfTheHttpProcedure) {
    const std::vector<std::string> outbox = Parameters(Outbox());
    EXPECT_EQ(outbox.size(), 38u);
    EXPECT_EQ(outbox, Parameters(Script("sp_sendPLR_create.sql")));
}

TEST(SqlServerOutboxScript, SendsEveryArgumentByTheDaemonsNameAndNoCallerField) {
    const std::set<std::string> outbox = JsonNames(Outbox());
    const std::string plpgsql = Script("sp_sendPLR_outbox_postgresql.sql");
    const std::size_t start = plpgsql.find("jsonb_build_object(");
    const std::vector<std::string> postgres = Matches(plpgsql.substr(start, plpgsql.find(";", start) - start),
                                                      std::regex(R"('(\w+)', \w+[,)])"));
    EXPECT_EQ(outbox, std::set<std::string>(postgres.begin(), postgres.end()));

    // The HTTP procedure sends the same and the caller fields, which here the row carries.
    std::set<std::string> http = JsonNames(Script("sp_sendPLR_create.sql"));
    for (const char* caller : {"SqlServer", "CallingUser", "CallingDb", "SPID"}) {
        EXPECT_EQ(outbox.count(caller), 0u) << caller;
        EXPECT_EQ(http.erase(caller), 1u) << caller;
    }
    EXPECT_EQ(outbox, http);
}

TEST(SqlServerOutboxScript, TheCallerComesFromTheSessionAndTheTableOnlyThroughTheProcedure) {
    const std::string& text = Outbox();
    EXPECT_NE(text.find("VALUES (@arguments, USER_NAME(), DB_NAME(), @@SPID)"), std::string::npos);
    // One owner for the table's schema and the procedure: callers reach the table by ownership chaining.
    EXPECT_NE(text.find("CREATE SCHEMA pellora_outbox AUTHORIZATION dbo"), std::string::npos);
    EXPECT_NE(text.find("CREATE OR ALTER PROCEDURE dbo.sp_sendPLR\n"), std::string::npos);
    EXPECT_EQ(text.find("EXECUTE AS"), std::string::npos) << "USER_NAME() must stay the caller's";
    EXPECT_EQ(Matches(text, std::regex(R"(\nGRANT ([^\n]+);)")),
              (std::vector<std::string>{"SELECT, UPDATE, DELETE ON pellora_outbox.request TO pellora_outbox_server",
                                        "EXECUTE ON dbo.sp_sendPLR TO public"}));

    // Inside a transaction the call returns after writing the row and before any wait.
    const std::size_t insert = text.find("INSERT INTO pellora_outbox.request");
    const std::size_t inTransaction = text.find("IF @@TRANCOUNT > 0");
    const std::size_t wait = text.find("WAITFOR DELAY");
    EXPECT_LT(insert, inTransaction);
    EXPECT_LT(inTransaction, wait);
    EXPECT_NE(text.find("RETURN 0;", inTransaction), std::string::npos);
    EXPECT_LT(text.find("RETURN 0;", inTransaction), wait);
}

// The columns of the script's table.
std::set<std::string> TableColumns(const std::string& script) {
    const std::size_t start = script.find("CREATE TABLE pellora_outbox.request (");
    const std::size_t end = script.find("\nGO", start);
    const std::vector<std::string> names =
        Matches(script.substr(start, end - start), std::regex(R"(\n\s+(\w+) (?:bigint|int|nvarchar|sysname|datetime2))"));
    return {names.begin(), names.end()};
}

// The daemon's statements for SQL Server, against the script's table: every
// column they name is there, the claim skips and holds rows as the daemons
// sharing the table need, and texts reach the server as UTF-16 bytes.
TEST(SqlServerOutboxScript, TheDaemonsStatementsFitTheTable) {
    const std::set<std::string> columns = TableColumns(Outbox());
    EXPECT_EQ(columns.size(), 14u);
    const std::chrono::seconds lease(30);
    const std::string claim = OutboxClaimStatement(SqlDialect::SqlServer, "host:1:main", lease);
    EXPECT_NE(claim.find("FROM pellora_outbox.request WITH (UPDLOCK, READPAST, ROWLOCK)"), std::string::npos) << claim;
    EXPECT_NE(claim.find("ORDER BY id"), std::string::npos) << claim;
    const OutboxAnswerText failure{std::nullopt, 50076, "Pellora.Test", "it's bad"};
    for (const std::string& statement :
         {claim, OutboxRenewStatement(SqlDialect::SqlServer, 7, "o", lease),
          OutboxAnswerStatement(SqlDialect::SqlServer, 7, "o", OutboxAnswerText{std::string("[]"), 0, "", ""}),
          OutboxAnswerStatement(SqlDialect::SqlServer, 7, "o", failure),
          OutboxRemoveStaleStatement(SqlDialect::SqlServer)}) {
        EXPECT_NE(statement.find("pellora_outbox.request"), std::string::npos) << statement;
        for (const std::string& column : Matches(statement, std::regex(R"((?:inserted\.|[ ,(])([a-z]+_?[a-z_]*) (?:=|<|IS))")))
            EXPECT_EQ(columns.count(column), 1u) << column << " in " << statement;
        for (const std::string& column : Matches(statement, std::regex(R"(inserted\.(\w+))")))
            EXPECT_EQ(columns.count(column), 1u) << column << " in " << statement;
        EXPECT_EQ(statement.find('\''), statement.find("'yyyyMMddHHmmssffffff'")) << "no text but as bytes";
    }
    // "it's" as UTF-16LE: every character two bytes, the low one first.
    EXPECT_EQ(OutboxTextLiteral(SqlDialect::SqlServer, "it\xC5\x82's"), "CAST(0x69007400420127007300 AS nvarchar(max))");
    EXPECT_EQ(OutboxTextLiteral(SqlDialect::SqlServer, ""), "N''");
}

}  // namespace
}  // namespace pellora::test
