// Databases the query tests run against, SQLite in a temporary file or the
// PostgreSQL cluster of the test run through ODBC, behind one small interface,
// and ExecSQL with its sixteen arguments given by name.
#pragma once

#include "server/query/MSSQL.h"
#include "server/render/ResultRenderer.h"
#include "support/TempFolder.h"
#include "support/postgres/PostgresServer.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test {

class TestDatabase {
public:
    virtual ~TestDatabase() = default;
    virtual std::string Name() const = 0;
    virtual ClientSettings Settings() const = 0;
    // Runs set-up statements outside the code under test.
    virtual void Run(const std::string& sql) = 0;
    // A table name of this test alone; dropped when the test ends.
    virtual std::string Table(const std::string& stem) = 0;

    std::unique_ptr<MSSQL> Connection(std::int64_t maxResultBytes = kDefaultMaxResultBytes) const {
        ClientSettings settings = Settings();
        settings.MaxResultBytes = maxResultBytes;
        auto sql = std::make_unique<MSSQL>(settings);
        sql->SetSqlConnection("test", UserName(), "");
        return sql;
    }
    virtual std::string UserName() const { return "tester"; }
};

class SqliteDatabase : public TestDatabase {
public:
    SqliteDatabase() {
        file_ = folder_.Path() / "test.db";
        sqlite3* db = nullptr;
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_close(db);
    }
    std::string Name() const override { return "SQLite"; }
    ClientSettings Settings() const override {
        ClientSettings settings;
        settings.DataSource = file_.string();
        settings.InstallRoot = folder_.Path();
        return settings;
    }
    void Run(const std::string& sql) override {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        const std::string error = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << error;
    }
    std::string Table(const std::string& stem) override { return stem; }
    const std::filesystem::path& File() const { return file_; }
    const TempFolder& Folder() const { return folder_; }

private:
    TempFolder folder_;
    std::filesystem::path file_;
};

class PostgresDatabase : public TestDatabase {
public:
    explicit PostgresDatabase(PostgresServer server) : server_(std::move(server)) {}
    ~PostgresDatabase() override {
        for (const std::string& table : tables_) {
            try {
                server_.Run("drop table if exists " + table);
            } catch (...) {
            }
        }
    }
    std::string Name() const override { return "PostgreSQL"; }
    ClientSettings Settings() const override { return server_.Settings(); }
    std::string UserName() const override { return server_.User; }
    void Run(const std::string& sql) override { server_.Run(sql); }
    std::string Table(const std::string& stem) override {
        tables_.push_back(UniqueName(stem));
        return tables_.back();
    }
    const PostgresServer& Server() const { return server_; }

private:
    PostgresServer server_;
    std::vector<std::string> tables_;
};

// ExecSQL's arguments and the rendering of its results, with the values most
// tests use; after Exec, what the renderer made of the results.
struct ExecArgs {
    std::string Query;
    bool NoHeader = false;
    std::int16_t Width = 0;
    std::string Separator;
    std::string DbUse;
    std::string User;
    std::int16_t Timeout = 30;
    std::string GridFormat = "text";
    std::vector<std::string> InlineImages;
    bool AttachResults = false;
    bool EchoError = false;
    std::string CallMode = "mail";
    std::optional<pugi::xml_document> xDef;
    std::int16_t HTMLEncode = 0;
    std::string GUID = "{00000000-0000-0000-0000-000000000000}";
    std::int16_t MergeFromQuery = 0;

    std::filesystem::path Home;  // where the HTML grid writes image files

    std::vector<Resultset> Resultsets;
    std::shared_ptr<OutputDocument> ParentDoc;
};

inline bool Exec(MSSQL& sql, ExecArgs& a) {
    RenderOptions render;
    render.Format = ParseResultFormat(a.GridFormat);
    render.NoHeader = a.NoHeader;
    render.Width = a.Width;
    render.Separator = a.Separator;
    render.AttachResults = a.AttachResults;
    render.MailMode = a.CallMode == "mail";
    render.HTMLEncode = a.HTMLEncode;
    render.GUID = a.GUID;
    render.MergeFromQuery = a.MergeFromQuery;
    render.Definition = a.xDef ? &*a.xDef : nullptr;
    render.Home = InstallFolder(a.Home);
    ResultRenderer renderer(std::move(render), a.InlineImages);
    const bool ran = sql.ExecSQL(a.Query, {a.DbUse, a.User, a.Timeout, a.EchoError}, renderer);
    a.Resultsets = renderer.Resultsets();
    a.ParentDoc = renderer.ParentDoc();
    return ran;
}

// The values of one column of a row set, NULL written as "<NULL>".
inline std::vector<std::string> ColumnValues(const RowSet& rows, std::size_t column) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        const Cell cell = rows.At(row, column);
        values.push_back(cell.IsNull ? "<NULL>" : std::string(cell.Value));
    }
    return values;
}

}  // namespace pellora::test
