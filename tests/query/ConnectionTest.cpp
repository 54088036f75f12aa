// The login, its OLE DB text, its mapping onto ODBC drivers, libpq and
// SQLite, and what each dialect says. SQL Server cannot run here, so its
// statements and the FreeTDS and Microsoft driver texts are checked as the
// text the code produces, and FreeTDS's real driver is made to parse one.
#include "server/query/ConnectionString.h"
#include "server/query/MSSQL.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "server/settings/INIFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

namespace pellora {
namespace {

ConnectionTarget Map(const ConnectionLogin& login, const std::string& driver, const std::string& dataSource = "") {
    ClientSettings settings;
    settings.Driver = driver;
    settings.DataSource = dataSource;
    settings.InstallRoot = "/srv/pellora";
    return MapConnection(login, settings);
}

// Reads an OLE DB connection string as its readers do: values plain up to the
// next ";" and trimmed, or quoted with " or ' (the quote doubled inside).
// The product only writes these strings; this reader checks that they carry
// every value back.
std::string ReadOleDbValue(std::string_view text, std::size_t& at) {
    // isspace is undefined for negative values, which bytes above 127 are where char is signed,
    // hence the cast.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (at < text.size() && isSpace(text[at])) ++at;
    // A quote opens a quoted value only as its first character; in a plain value such as O'Neil it
    // is an ordinary character.
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const char quote = text[at++];
        std::string value;
        while (at < text.size()) {
            if (text[at] == quote) {
                // Two quotes in a row stand for one and the value goes on; a single one closes it.
                // "say ""hi""" thus reads as say "hi".
                if (at + 1 < text.size() && text[at + 1] == quote) {
                    value += quote;
                    at += 2;
                    continue;
                }
                ++at;
                break;
            }
            value += text[at++];
        }
        while (at < text.size() && text[at] != ';') ++at;
        // A quoted value is returned untrimmed, so white space at its edges survives. As for plain
        // values, at is left on the ";" or at the end of the text.
        return value;
    }
    const std::size_t end = std::min(text.find(';', at), text.size());
    std::string_view value = text.substr(at, end - at);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    at = end;
    return std::string(value);
}

ConnectionKeys ReadOleDbString(std::string_view text) {
    ConnectionKeys keys;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eq = text.find('=', at);
        const std::size_t semicolon = text.find(';', at);
        // A ";" before the next "=" means that the piece has no value, so it is skipped. A ";"
        // inside quotes does no harm: in Password="pa;ss"; the "=" is at 8 and the first ";" at
        // 12, and ReadOleDbValue then moves on to the ";" at 16.
        if (eq == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < eq)) {
            if (semicolon == std::string_view::npos) break;
            at = semicolon + 1;
            continue;
        }
        std::string key(text.substr(at, eq - at));
        at = eq + 1;
        std::string value = ReadOleDbValue(text, at);
        keys.emplace_back(std::move(key), std::move(value));
        if (at < text.size()) ++at;  // the ";"
    }
    return keys;
}

TEST(ConnectionStringTest, TemplatesAndTheirQuoting) {
    EXPECT_EQ(OleDbConnectionString(IntegratedLogin("SRV\\INST")),
              "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=master;"
              "Data Source=SRV\\INST");
    EXPECT_EQ(OleDbConnectionString(SqlLogin("SRV", "sa", "pa;ss")),
              "Provider=SQLOLEDB.1;Password=\"pa;ss\";Persist Security Info=True;User ID=sa;Data Source=SRV");
    // Quotes go around a value that holds "=", a quote character or white space at either edge, as
    // they do for the ";" above. A space in the middle needs none, and an empty value stays bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},         {"a=b", "\"a=b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"it's", "\"it's\""},       {" lead", "\" lead\""},     {"trail ", "\"trail \""},
        {"", ""},                   {"in side", "in side"},     {"tab\t", "\"tab\t\""},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(QuoteConnectionValue(value), quoted) << value;

    MSSQL sql(ClientSettings{});
    sql.SetSqlConnection("SRV", "O'Neil", "p\"w;=");
    // Reading the text back shows that a password made of the characters that need quoting
    // survives the round trip. Lookup ignores letter case, as "password" finds "Password".
    const ConnectionKeys keys = ReadOleDbString(sql.ConnectionString());
    EXPECT_EQ(FindConnectionKey(keys, "password"), "p\"w;=");
    EXPECT_EQ(FindConnectionKey(keys, "User ID"), "O'Neil");
    EXPECT_EQ(FindConnectionKey(keys, "Data Source"), "SRV");
    EXPECT_FALSE(FindConnectionKey(keys, "Initial Catalog"));
}

TEST(ConnectionStringTest, MssqlWritesItsTextFromTheLatestLogin) {
    MSSQL sql(ClientSettings{});
    EXPECT_EQ(sql.ConnectionString(), "");
    sql.SetSqlConnection("SRV", "sa", "first");
    // The later login replaces the whole earlier one, so neither the user nor the password of the
    // first may show up in the text.
    sql.SetTrustedConnection("OTHER");
    EXPECT_EQ(sql.ConnectionString(), OleDbConnectionString(IntegratedLogin("OTHER")));
    // The reader trims plain values, so the tabs and the space come back only if the writer put
    // quotes around them.
    sql.SetSqlConnection("SRV", "\tsa", "pw \t");
    const ConnectionKeys keys = ReadOleDbString(sql.ConnectionString());
    EXPECT_EQ(FindConnectionKey(keys, "User ID"), "\tsa");
    EXPECT_EQ(FindConnectionKey(keys, "Password"), "pw \t");
    EXPECT_FALSE(FindConnectionKey(keys, "Integrated Security"));
}

// No text stands between the login and a client: what a connection string
// would have to quote (separators, braces, quotes, outer white space) reaches
// the target and libpq as it is.
TEST(ConnectionStringTest, LoginValuesReachTheClientsAsTheyAre) {
    const std::vector<std::string> values = {"a;b",  "k=v;Password=x", "}{",  " both ", "tab\t",
                                             "\"q'", "{braced}",        "",    "Data Source=evil"};
    for (const std::string& value : values) {
        // The "!" tells the password from the user and keeps the password non-empty when the value
        // is empty.
        const ConnectionLogin login = SqlLogin("SRV", value, value + "!");
        for (const std::string driver : {"postgresql", "FreeTDS", "DSN"}) {
            const ConnectionTarget target = Map(login, driver, "h");
            EXPECT_EQ(target.User, value) << driver;
            EXPECT_EQ(target.Password, value + "!") << driver;
        }
        const ConnectionKeys keys = LibpqConnectionKeywords(Map(login, "postgresql", "h"));
        // An empty user is left out of the keywords rather than passed as empty, which lets libpq
        // fall back on its default user name.
        if (value.empty())
            EXPECT_FALSE(FindConnectionKey(keys, "user"));
        else
            EXPECT_EQ(FindConnectionKey(keys, "user"), value);
        EXPECT_EQ(FindConnectionKey(keys, "password"), value + "!");
    }
    // SQL Server drivers take every value braced, so the ";" stays inside it.
    EXPECT_EQ(OdbcConnectionString(Map(SqlLogin("S", " a;b=}c ", "p{w}"), "FreeTDS", "h")),
              "Driver={FreeTDS};Server={h};UID={ a;b=}}c };PWD={p{w}}};ClientCharset=UTF-8");
    // The request's server is the data source only when the settings name none.
    EXPECT_EQ(Map(SqlLogin("db;x=1", "u", "p"), "FreeTDS").Server, "db;x=1");
}

TEST(ConnectionStringTest, SqlServerDriversGetBracedValues) {
    // A "}" is doubled before the value is set in braces, so p;w}d becomes {p;w}}d} and neither
    // its "}" nor its ";" ends the value early.
    const ConnectionLogin login = SqlLogin("SRV\\INST", "sa", "p;w}d");
    EXPECT_EQ(OdbcConnectionString(Map(login, "FreeTDS")),
              "Driver={FreeTDS};Server={SRV\\INST};UID={sa};PWD={p;w}}d};ClientCharset=UTF-8");
    EXPECT_EQ(OdbcConnectionString(Map(IntegratedLogin("SRV\\INST"), "ODBC Driver 18 for SQL Server",
                                       "db.example,1433")),
              "Driver={ODBC Driver 18 for SQL Server};Server={db.example,1433};Database={master};"
              "Trusted_Connection=Yes");
    // A DSN stands in for driver and server. Here and for the unlisted driver below, "sa" stays
    // bare, while values with special characters, such as h;x and the password, are braced.
    EXPECT_EQ(OdbcConnectionString(Map(login, "DSN", "Reports")), "DSN=Reports;UID=sa;PWD={p;w}}d}");
    EXPECT_EQ(OdbcConnectionString(Map(login, "Other Driver", "h;x")), "Driver={Other Driver};Server={h;x};UID=sa;PWD={p;w}}d}");
}

TEST(ConnectionStringTest, PostgresMapping) {
    const ConnectionLogin login = SqlLogin("inst", "ann", "p;w}d");
    // The data source splits at the colon into Servername and Port; one without a colon, such as
    // the socket folder below, produces no Port at all.
    EXPECT_EQ(OdbcConnectionString(Map(login, "PostgreSQL Unicode", "db.example:5433")),
              "Driver={PostgreSQL Unicode};Servername=db.example;Port=5433;Database=postgres;Username=ann;"
              "Password={p;w}}d};UseDeclareFetch=1;Fetch=1000;CommLog=0;Debug=0");
    // Trusted: the driver's own login (the operating system user).
    EXPECT_EQ(OdbcConnectionString(Map(IntegratedLogin("inst"), "PostgreSQL Unicode", "/run/pg")),
              "Driver={PostgreSQL Unicode};Servername=/run/pg;Database=postgres;"
              "UseDeclareFetch=1;Fetch=1000;CommLog=0;Debug=0");
    // An IPv6 address is full of colons, so its brackets mark where the port begins. They are
    // removed from the server name.
    const ConnectionTarget v6 = Map(login, "PostgreSQL Unicode", "[::1]:5432");
    EXPECT_EQ(v6.Server, "::1");
    EXPECT_EQ(v6.Port, "5432");
    // The driver takes braces only around the password: a ";" elsewhere is refused.
    try {
        // The user "a;b" causes the refusal; the password is there to show that the message does
        // not repeat it.
        OdbcConnectionString(Map(SqlLogin("i", "a;b", "secret"), "PostgreSQL Unicode", "h"));
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorConnectionSetting);
        EXPECT_EQ(e.Description().find("secret"), std::string::npos);
    }
}

TEST(ConnectionStringTest, SqliteFileIsRelativeToTheInstallation) {
    // Without a data source the login's server name becomes a file name under the installation
    // folder; an absolute data source is taken as it is. The driver name matches in either
    // spelling, an empty one means SQLite, and a name that climbs out of the folder is refused.
    EXPECT_EQ(Map(IntegratedLogin("Main"), "sqlite").File, std::filesystem::path("/srv/pellora/Main"));
    EXPECT_EQ(Map(IntegratedLogin("Main"), "SQLite", "/data/x.db").File, std::filesystem::path("/data/x.db"));
    EXPECT_EQ(Map(IntegratedLogin("Main"), "").Backend, BackendKind::Sqlite);
    EXPECT_THROW(Map(IntegratedLogin("../up"), "sqlite"), std::exception);
}

TEST(ConnectionStringTest, SettingsOfTheServerSection) {
    test::TempFolder folder;
    // "plain" sets neither driver, data source nor limit and so shows the defaults, "pg" sets all
    // three, and "bad" has a limit that is not a whole number.
    folder.Write("Pellora.ini",
                 "[SQL:plain]\nConnectionType=Trusted\nPrimaryMailServer=m\n"
                 "[SQL:pg]\nConnectionType=Trusted\nPrimaryMailServer=m\nDriver=PostgreSQL Unicode\n"
                 "DataSource=db:5433\nMaxResultBytes=1000\n"
                 "[SQL:bad]\nConnectionType=Trusted\nPrimaryMailServer=m\nMaxResultBytes=1.5\n");
    const InstallFolder install(folder.Path());
    INIFile ini(install);
    ini.LoadSQLIni("plain");
    ClientSettings settings = ReadClientSettings(ini, install);
    EXPECT_EQ(settings.Driver, "sqlite");
    EXPECT_EQ(settings.DataSource, "");
    EXPECT_EQ(settings.MaxResultBytes, 256LL * 1024 * 1024);
    EXPECT_EQ(settings.InstallRoot, folder.Path());

    // The same INIFile is loaded again, so the values read next must come from this section and
    // not be left over from "plain".
    ini.LoadSQLIni("pg");
    settings = ReadClientSettings(ini, install);
    EXPECT_EQ(settings.Driver, "PostgreSQL Unicode");
    EXPECT_EQ(settings.DataSource, "db:5433");
    EXPECT_EQ(settings.MaxResultBytes, 1000);

    // Loading stands outside the try block: the section itself loads, and the limit is refused
    // when the settings are read from it.
    ini.LoadSQLIni("bad");
    try {
        ReadClientSettings(ini, install);
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorBadResultLimit);
    }
}

TEST(SqlDialectTest, SqlServerStatements) {
    // A name already in brackets is kept if the "]" inside it are doubled. "[a]b]" has a lone "]"
    // inside, so it counts as a raw name: both "]" are doubled and brackets are put around it,
    // giving [[a]]b]]].
    const std::vector<std::pair<std::string, std::string>> databases = {
        {"Sales", "Use [Sales]"},     {"[Sales]", "Use [Sales]"},   {"Sales]", "Use [Sales]]]"},
        {"My]DB", "Use [My]]DB]"},    {"[My]]DB]", "Use [My]]DB]"}, {"[a]b]", "Use [[a]]b]]]"},
        {"x; drop table t", "Use [x; drop table t]"},
    };
    for (const auto& [name, statement] : databases) EXPECT_EQ(UseDatabaseStatement(name), statement) << name;
    // SQL Server cannot run here: the switch is checked as the text sent. A
    // batch cannot revert it, so the user needs no check after each statement.
    EXPECT_EQ(SwitchUserStatement(SqlDialect::SqlServer, "O'Neil"), "EXECUTE AS USER = N'O''Neil' WITH NO REVERT");
    EXPECT_EQ(SwitchUserStatement(SqlDialect::SqlServer, "x' WITH COOKIE INTO @c; --"),
              "EXECUTE AS USER = N'x'' WITH COOKIE INTO @c; --' WITH NO REVERT");
    EXPECT_EQ(CallingSqlStatement(SqlDialect::SqlServer, 57), "dbcc inputbuffer(57)");
    EXPECT_EQ(DatabaseListStatement(SqlDialect::SqlServer), "select name from sysdatabases order by name");
    // Parameter names come with or without "@" and end up alike. The procedure name is split at
    // its dots and the parts are bracketed one by one, while a dot within brackets, as in [my.db]
    // below, does not split.
    EXPECT_EQ(ProcedureCallStatement(SqlDialect::SqlServer, "dbo.sp_x]y", {"@Body", "To"}),
              "EXEC [dbo].[sp_x]]y] @Body = ?, @To = ?");
    EXPECT_EQ(ProcedureCallStatement(SqlDialect::SqlServer, "[my.db].dbo.p", {}), "EXEC [my.db].[dbo].[p]");
    // Parameter names are written into the statement without brackets, so one that is not a plain
    // name is refused.
    EXPECT_THROW(ProcedureCallStatement(SqlDialect::SqlServer, "p", {"a = 1; --"}), PelloraError);
}

TEST(SqlDialectTest, PostgresAndSqliteStatements) {
    // A role is an identifier in PostgreSQL, so the double quote is doubled and the single quote
    // stays as it is.
    EXPECT_EQ(SwitchUserStatement(SqlDialect::PostgreSQL, "O\"Ne'il"), "SET ROLE \"O\"\"Ne'il\"");
    // PostgreSQL folds unquoted names to lower case; the quoted alias keeps the column name
    // EventInfo, which dbcc inputbuffer uses on SQL Server.
    EXPECT_EQ(CallingSqlStatement(SqlDialect::PostgreSQL, 4242),
              "select query as \"EventInfo\" from pg_stat_activity where pid = 4242");
    EXPECT_EQ(ProcedureCallStatement(SqlDialect::PostgreSQL, "public.add", {"who"}), "CALL \"public\".\"add\"(who => ?)");
    // SQLite has no database users to switch to.
    EXPECT_THROW(SwitchUserStatement(SqlDialect::SQLite, "x"), PelloraError);
    EXPECT_EQ(DialectOfDbms("Microsoft SQL Server"), SqlDialect::SqlServer);
    EXPECT_EQ(DialectOfDbms("PostgreSQL"), SqlDialect::PostgreSQL);
    EXPECT_EQ(DialectOfDbms("SQLite"), SqlDialect::SQLite);
}

TEST(FreeTdsTest, RealDriverParsesTheMappedStringAndListsItsErrors) {
    const std::filesystem::path driver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
    if (!std::filesystem::exists(driver)) GTEST_SKIP() << "tdsodbc is not installed";
    // Nothing listens on port 1 of the loopback address: the driver must get
    // as far as connecting, which it only does with a string it understood.
    ClientSettings settings;
    settings.Driver = driver.string();
    settings.DataSource = "127.0.0.1,1";
    std::unique_ptr<SqlConnection> connection =
        CreateConnection(MapConnection(SqlLogin("x", "sa", "not;the=password"), settings));
    EXPECT_THROW(connection->Open({5, 5}), PelloraError);
    const std::vector<SqlDiagnostic>& errors = connection->Errors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(errors[0].Description.find("Unable to connect"), std::string::npos) << errors[0].Description;

    // The expected text is built from the same diagnostics: description, a space and the native
    // number, with CR LF between entries and none after the last.
    std::string expected;
    for (const SqlDiagnostic& error : errors)
        expected += (expected.empty() ? "" : "\r\n") + error.Description + " " + std::to_string(error.NativeNumber);
    const std::string listed = ListProviderErrors(connection.get());
    EXPECT_EQ(listed, expected);
    EXPECT_NE(listed.find("[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist 20009\r\n"),
              std::string::npos)
        << listed;
    // The password given above ends in this word, so finding it would mean that the login had
    // reached the messages.
    EXPECT_EQ(listed.find("password"), std::string::npos);
    EXPECT_EQ(ListProviderErrors(nullptr), "");
}

}  // namespace
}  // namespace pellora
