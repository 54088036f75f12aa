// The native PostgreSQL client (Driver=postgresql) against the ODBC one: the
// same batches run through both against the same server must give the same
// results, columns, values and failures, row for row. Also what only the
// native client does: its libpq connection keywords, its result limit, and
// batches that psqlODBC mishandles.
#include "QueryTestSupport.h"

#include "server/query/PgClient.h"
#include "server/query/QueryErrors.h"
#include "server/query/SqlDialect.h"
#include "support/CaughtError.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

namespace pellora::test {
namespace {

// Does nothing but map settings, so the PgNativeMappingTest cases need no server and are not
// skipped without one.
ConnectionTarget MapNative(const ConnectionLogin& login, const std::string& dataSource) {
    ClientSettings settings;
    settings.Driver = "PostgreSQL";  // any case
    settings.DataSource = dataSource;
    return MapConnection(login, settings);
}

// The integrated login with `database` as its initial database.
ConnectionLogin IntegratedIn(const std::string& database) {
    ConnectionLogin login = IntegratedLogin("x");
    login.Database = database;
    return login;
}

// Keywords are passed as separate pairs and not joined into one string, so the quote, the blank
// and "host=evil" in the user name remain part of the name. The data source is split at its colon
// into host and port, and the database becomes postgres as the login names no other.
TEST(PgNativeMappingTest, KeywordsCarryEveryValueOnItsOwn) {
    // Values that would end or extend a conninfo string travel unchanged.
    const ConnectionLogin login = SqlLogin("ignored", "ann' host=evil", "p w;{}='x\"");
    ConnectionTarget target = MapNative(login, "db.example:5433");
    EXPECT_EQ(target.Backend, BackendKind::Postgres);
    EXPECT_EQ(LibpqConnectionKeywords(target),
              (ConnectionKeys{{"host", "db.example"}, {"port", "5433"}, {"dbname", "postgres"},
                              {"user", "ann' host=evil"}, {"password", "p w;{}='x\""},
                              {"client_encoding", "UTF8"}, {"application_name", "Pellora"}}));

    // A socket folder, an IPv6 address, master and a named database; a
    // trusted login leaves the user to libpq.
    const std::vector<std::tuple<ConnectionLogin, std::string, std::string, std::string, std::string>> cases = {
        {IntegratedLogin("x"), "/run/postgresql:5432", "/run/postgresql", "5432", "postgres"},
        {IntegratedIn("sales"), "[::1]:6000", "::1", "6000", "sales"},
        {IntegratedIn("a;b=c"), "localhost", "localhost", "", "a;b=c"},
    };
    for (const auto& [connection, dataSource, host, port, database] : cases) {
        const ConnectionKeys keys = LibpqConnectionKeywords(MapNative(connection, dataSource));
        EXPECT_EQ(FindConnectionKey(keys, "host"), host) << dataSource;
        // Localhost comes without a port, and then the key is absent altogether; value_or lets
        // that case share the table with the others.
        EXPECT_EQ(FindConnectionKey(keys, "port").value_or(""), port) << dataSource;
        EXPECT_EQ(FindConnectionKey(keys, "dbname"), database) << dataSource;
        EXPECT_FALSE(FindConnectionKey(keys, "user")) << dataSource;
        EXPECT_FALSE(FindConnectionKey(keys, "password")) << dataSource;
    }

    // Only the exact name selects libpq; PostgreSQL's ODBC drivers stay ODBC.
    ClientSettings odbc;
    odbc.Driver = "PostgreSQL Unicode";
    odbc.DataSource = "h";
    EXPECT_EQ(MapConnection(login, odbc).Backend, BackendKind::Odbc);
}

TEST(PgNativeMappingTest, ValuesLibpqWouldCutShortAreRefused) {
    // An empty data source already fails while it is being mapped, before any keywords are made.
    EXPECT_EQ(CaughtError([] { MapNative(IntegratedLogin(""), ""); }).Number(), kErrorConnectionSetting);
    // Libpq takes C strings, which end at the first NUL: the user "an\0n" would log in as "an".
    // The lengths 4 and 3 keep the NUL and what follows it inside the test strings.
    for (const ConnectionLogin& login :
         {SqlLogin("x", std::string("an\0n", 4), "pw"),
          SqlLogin("x", "ann", std::string("p\0w", 3))}) {
        const PelloraError error = CaughtError([&] { LibpqConnectionKeywords(MapNative(login, "h")); });
        EXPECT_EQ(error.Number(), kErrorConnectionSetting);
        EXPECT_NE(error.Description().find("NUL"), std::string::npos) << error.Description();
    }
    ConnectionTarget target = MapNative(IntegratedLogin("x"), "h");
    // Set after the mapping, so the check for a NUL has to sit in LibpqConnectionKeywords itself
    // and cannot rely on MapConnection having seen the value.
    target.Database = std::string("d\0b", 3);
    EXPECT_EQ(CaughtError([&] { LibpqConnectionKeywords(target); }).Number(), kErrorConnectionSetting);
}

TEST(PgNativeMappingTest, ProcedureCallsNumberTheirParameters) {
    // The name is split at the dot and each part is quoted with its inner quote doubled; the @ of
    // a parameter name is dropped. Numbered markers give $1 and $2, and without that argument the
    // marker is a question mark.
    EXPECT_EQ(ProcedureCallStatement(SqlDialect::PostgreSQL, "s.p\"x", {"@a", "b"}, ParameterMarkers::Numbered),
              "CALL \"s\".\"p\"\"x\"(a => $1, b => $2)");
    EXPECT_EQ(ProcedureCallStatement(SqlDialect::PostgreSQL, "p", {"a"}), "CALL \"p\"(a => ?)");
}

// Everything a batch gives back, written out so that two runs compare as text.
std::string Visible(std::string_view value) {
    // Control bytes, DEL and the backslash become \x and two hex digits, so a tab reads \x09. The
    // backslash is escaped as well (\x5c), or a value containing the text "\x09" would look the
    // same as a real tab. Bytes from 0x80 up pass unchanged.
    std::string out;
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up are negative. Without the cast they would count
        // as less than 0x20 and index kDigits below its start.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// NULL is written without brackets and values with them, so NULL, an empty string and the text
// "NULL" come out as three different things: NULL, [] and [NULL].
void WriteRows(std::ostream& out, const RowSet& rows) {
    for (std::size_t row = 0; row < rows.RowCount(); ++row) {
        out << "  row";
        for (std::size_t column = 0; column < rows.ColumnCount(); ++column) {
            const Cell cell = rows.At(row, column);
            out << (cell.IsNull ? std::string(" NULL") : " [" + Visible(cell.Value) + "]");
        }
        out << "\n";
    }
}

// The two ways to read a result. They must fill the row set alike and charge the same number of
// bytes, as both end up in the transcript.
enum class Fetch { All, RowByRow };

// Walks through the batch result by result and writes down the counts, each column's description,
// the rows and the bytes charged. An error is written into the same text, after whatever was read
// before it, so two clients agree only if they also fail at the same point with the same
// diagnostics.
std::string Transcript(SqlConnection& connection, const std::string& sql, Fetch fetch = Fetch::All) {
    std::ostringstream out;
    try {
        std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
        // A budget of 0 sets no limit and is used here for counting. It serves the whole batch, so
        // the charged figure is a running total over the results so far.
        ResultBudget budget(0);
        while (batch->HasResult()) {
            out << "result rows=" << batch->HasRows() << " affected=" << batch->RowsAffected() << "\n";
            RowSet rows;
            for (const Column& column : batch->Columns()) {
                out << "  column " << Visible(column.Name) << " kind=" << static_cast<int>(column.Kind)
                    << " type=" << column.DataType << " size=" << column.DefinedSize << " precision="
                    << column.Precision << " scale=" << column.Scale << " flags=" << column.Flags << "\n";
                rows.AddColumn(column);
            }
            if (fetch == Fetch::All) {
                // Called for a statement without rows as well; nothing is added then and nothing
                // charged.
                batch->FetchAll(rows, budget);
            } else {
                while (batch->FetchRow(rows, budget)) {
                }
            }
            WriteRows(out, rows);
            out << "  charged " << budget.Used() << "\n";
            batch->NextResult();
        }
    } catch (const PelloraError& error) {
        out << "error " << error.Number() << " " << error.Source() << " " << Visible(error.Description()) << "\n";
        for (const SqlDiagnostic& diagnostic : connection.Errors())
            out << "  diagnostic " << diagnostic.NativeNumber << " " << diagnostic.State << " "
                << Visible(diagnostic.Description) << "\n";
    }
    return out.str();
}

// Holds two descriptions of one server that differ in the driver alone, so a difference between
// transcripts comes from the client and not from the data. The table is created once, through
// ODBC, and read by both.
class PgNativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<PostgresServer> server = PostgresServer::FromEnvironment();
        if (!server) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";
        odbcServer_ = *server;
        nativeServer_ = *server;
        nativeServer_.Driver = kPostgresDriver;
        table_ = UniqueName("every_type");
        odbcServer_.Run(TypesTableStatement(table_));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp has skipped the test. The name is still empty
        // then, and there is neither a server to ask nor a table to drop.
        if (!table_.empty()) odbcServer_.Run("drop table if exists " + table_);
    }

    static std::string TypesTableStatement(const std::string& name) {
        // Row 1 has ordinary values, row 2 the lowest integers, NaN, Infinity and empty strings,
        // row 3 the highest integers and then mostly NULL, and row 4 nothing but NULL after its
        // id. Raw strings keep the backslashes and quotes of the SQL readable; they end at the
        // first closing parenthesis followed by a double quote, so the SQL must not contain that
        // pair.
        return "create table " + name + R"( (
            id int primary key, i2 int2, i4 int4, i8 int8, n numeric, n2 numeric(12,2), f4 float4, f8 float8,
            b bool, t text, vc varchar(20), vn varchar, c char(5), ch "char", ba bytea, d date, tm time,
            tm3 time(3), ttz timetz, ts timestamp, ts0 timestamp(0), tstz timestamptz, iv interval,
            ivs interval day to second(2), u uuid, j json, jb jsonb, ai int[], at text[], m money, ip inet,
            o oid, x xml, nm name, bt bit(3), pt point);
        insert into )" + name + R"( values
        (1, 1, 2, 3, 1.50, 12.5, 1.5, 0.1, true, 'plain', 'ann', 'x', 'a', 'a', '\x00ff41', '2020-01-02',
         '12:34:56.789', '12:34:56.789', '12:34:56+02', '2020-01-02 03:04:05.678', '2020-01-02 03:04:05.6',
         '2020-01-02 03:04:05+03', '1 day 02:03:04', '1 day 02:03:04.567', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
         '{"a": 1}', '{"b":  [1, 2]}', '{1,2,3}', '{"x y", NULL, "q\"t"}', 12.5, '10.1.2.3/8', 42, '<a>x</a>',
         'nm', B'101', '(1,2)'),
        (2, -32768, -2147483648, -9223372036854775808, -123456789012345678901234567890.123456, -0.01, 'NaN',
         'Infinity', false, E'Gr\u00fc\u00dfe \u20ac\n\ttab', '', '', '', ' ', '\x80c3ffe282', '0001-01-01', '24:00:00',
         '00:00:00', '00:00:00-05:30', '1900-02-28 23:59:59.999999', '2000-01-01 00:00:00', '1850-06-30 12:00:00.25+00',
         '-3 years 2 mons -4 days 05:06:07', '-1 day', '00000000-0000-0000-0000-000000000000', '[]', '{}', '{}',
         '{}', -3.5, '::1', 4294967295, '', '', B'000', '(0,0)'),
        (3, 32767, 2147483647, 9223372036854775807, 'NaN', 9999999999.99, '-Infinity', -0.0, NULL, '', NULL, NULL,
         NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL),
        (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
        )";
    }

    // Runs each batch through both clients, each on its own new session.
    void ExpectSameTranscripts(const std::vector<std::string>& batches) {
        // One session per client lasts for the whole list, so what a batch sets or breaks is
        // carried into the next, and a plain select at the end of a list shows that the session
        // has recovered.
        std::unique_ptr<SqlConnection> odbc = odbcServer_.Connect();
        std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
        // The two runs work on the same table, one after the other and in no guaranteed order. A
        // batch must therefore leave the table as it found it, or the second run would see other
        // data.
        for (const std::string& sql : batches) EXPECT_EQ(Transcript(*native, sql), Transcript(*odbc, sql)) << sql;
    }

    PostgresServer odbcServer_;
    PostgresServer nativeServer_;
    std::string table_;
};

TEST_F(PgNativeTest, EveryCommonTypeGivesTheSameColumnsAndValues) {
    ExpectSameTranscripts({
        "select * from " + table_ + " order by id",
        // A zone of half an hour, set inside the batch, moves the local times.
        "set time zone 'America/St_Johns'; select id, tstz, ts, ttz from " + table_ + " order by id",
        "select id::text || ':' || coalesce(t, '<null>') as \"Col\", id as \"Col\", '' as \"\" from " + table_ +
            " order by id",
        "select b, ba from " + table_ + " where id = 3",
        "select '{}'::int[] a, '[]'::json b, 1.5::numeric c where false",
    });

    // The values both give, read from the native side: bytes as bytes,
    // booleans as digits, GUIDs in capitals, zoned times without their zone.
    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    ResultBudget budget(0);
    const RowSet rows =
        QueryRowSet(*native, "select ba, b, u, tstz, f4, c, n from " + table_ + " where id in (1, 2) order by id", budget);
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffA"
    // would be read as a single escape. The length of 3 keeps the leading NUL.
    EXPECT_EQ(ColumnValues(rows, 0), (std::vector<std::string>{std::string("\0\xff" "A", 3), "\x80\xc3\xff\xe2\x82"}));
    EXPECT_EQ(ColumnValues(rows, 1), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(ColumnValues(rows, 2),
              (std::vector<std::string>{"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "00000000-0000-0000-0000-000000000000"}));
    // 03:04:05 at +03 is 00:04:05 in UTC, the zone these values expect of the session. The
    // connection is a new one, so the time zone set in the batch above does not apply to it.
    EXPECT_EQ(ColumnValues(rows, 3), (std::vector<std::string>{"2020-01-02 00:04:05", "1850-06-30 12:00:00.25"}));
    EXPECT_EQ(ColumnValues(rows, 4), (std::vector<std::string>{"1.5", "NaN"}));
    // The type char(5) pads with blanks: 'a' gets four and the empty string five, and they are not
    // trimmed.
    EXPECT_EQ(ColumnValues(rows, 5), (std::vector<std::string>{"a    ", "     "}));
    EXPECT_EQ(rows.Columns()[0].Kind, ColumnKind::LongBinary);
    // The two rows hold 1.50 with two digits and a long number ending in .123456 with six, so the
    // scale is 6.
    EXPECT_EQ(rows.Columns()[6].Scale, 6);  // the most digits after the point among the values
}

TEST_F(PgNativeTest, BatchesGiveTheSameResultsInOrder) {
    const std::string table = table_;
    // The batches mix selects, statements without rows and empty statements. The semicolons in
    // 'a;b', in the name "x;y" and between the dollar quotes end nothing. The scratch table is
    // temporary and dropped in the same batch, so the run through the other client finds nothing
    // in its way.
    ExpectSameTranscripts({
        "select id from " + table + " where id < 3 order by id; select count(*) from " + table +
            "; update " + table + " set i2 = i2 where id > 2; select id from " + table + " where false",
        "create temp table scratch (a int); insert into scratch values (1), (2); alter table scratch add b int; "
        "create index on scratch (a); truncate scratch; drop table scratch; set search_path = public; "
        "do $$ begin end $$; select from " + table + ";; ; select 'a;b' as \"x;y\", $q$;$q$",
        ";",
        "/* nothing but a comment */",
    });
}

TEST_F(PgNativeTest, FailuresReadTheSameAndKeepNothing) {
    const std::string table = table_;
    // The count after the failed insert would expose a client that had kept the row with id 100.
    // 1/(1500 - g) fails at row 1500, past the first thousand, and 1/(1000 - g) at row 1000, still
    // within it, so the two queries fall on either side of the point where the behaviour changes.
    ExpectSameTranscripts({
        "selec 1",
        "select id from " + table + "; select 1/0",
        "insert into " + table + " (id) values (100); select nosuchfunction(1)",
        "select count(*) from " + table + " where id = 100",
        "do $$ begin raise exception 'boom' using detail = 'the detail', hint = 'a hint'; end $$",
        "set session authorization \"nobody at all\"",
        // A lone SELECT failing after its first thousand rows fails at the
        // fetch under psqlODBC; before them, and in a batch, it fails at once.
        "select 1/(1500 - g) from generate_series(1, 3000) g",
        "select 1/(1000 - g) from generate_series(1, 3000) g",
        "select 1; select 1/(1500 - g) from generate_series(1, 3000) g",
        "select 2",
    });

    // An empty batch is refused before it is sent, as the ODBC driver
    // manager refuses it (whose text also names unixODBC).
    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    EXPECT_EQ(Transcript(*native, ""),
              "error 50074 Pellora.EXE, SqlClient, Execute Invalid string or buffer length\n"
              "  diagnostic 0 HY090 Invalid string or buffer length\n");
}

TEST_F(PgNativeTest, LargeResultsAreDescribedFromTheSameRows) {
    // A lone SELECT is described from its first thousand rows, a batch from all.
    const std::string query =
        "select g, to_json(repeat('x', case when g = 1500 then 400 else g % 7 end)) j, "
        "case when g = 1500 then 123456789012345678901234567890.1234567 else g / 8.0 end n, "
        "array_fill(g, array[case when g = 1500 then 60 else g % 3 end]) a from generate_series(1, 2500) g";
    // Row 1500 alone holds the longest JSON text, the number with seven decimals and the array of
    // 60 elements. A description made from the first thousand rows misses these and one made from
    // all 2500 does not, so the four forms of the query show whether both clients choose the same
    // rows.
    ExpectSameTranscripts({query, "(" + query + ")", "select 1; " + query, "with q as (select 1) " + query});
}

TEST_F(PgNativeTest, RowByRowFetchingGivesWhatTheWholeSetGives) {
    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    const std::string batch = "select * from " + table_ + " order by id; select 1 where false; select g from "
                              "generate_series(1, 5000) g";
    const std::string whole = Transcript(*native, batch, Fetch::All);
    // Compares the charged bytes along with the rows, so fetching one at a time must not cost more
    // or less than fetching the whole set.
    EXPECT_EQ(Transcript(*native, batch, Fetch::RowByRow), whole);
    // Two transcripts cut short at the same place would also be equal. Finding the last number
    // shows that the long result was read to its end.
    EXPECT_NE(whole.find("  row [5000]"), std::string::npos);
}

TEST_F(PgNativeTest, AResultOverTheLimitStopsEarlyAndTheSessionGoesOn) {
    ConnectionTarget target = MapConnection(SqlLogin("x", nativeServer_.User, ""),
                                            nativeServer_.Settings());
    // Set on the target, which is why the test opens a PgConnection itself and does not use
    // Connect as the others do. The limit is 1048576 bytes, against about a billion in the result.
    target.MaxResultBytes = 1024 * 1024;
    PgConnection connection(target);
    connection.Open({});
    // About 1 GB if it were read whole: a lone SELECT past its first block
    // fails as its rows are fetched, a batch while it is read, and a result
    // left unread still counts.
    const std::string huge = "select repeat('x', 1000) from generate_series(1, 1000000)";
    const auto fetchAll = [&connection](const std::string& sql) {
        std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
        // The reader's own budget is left without a limit, so the error can come only from the
        // limit of the connection.
        ResultBudget unlimited(0);
        RowSet rows;
        for (const Column& column : batch->Columns()) rows.AddColumn(column);
        batch->FetchAll(rows, unlimited);
    };
    const auto skip = [&connection](const std::string& sql) {
        std::unique_ptr<SqlBatch> batch = connection.Execute(sql);
        // Moves past the result without fetching it. The rows still arrive from the server and
        // count towards the limit.
        batch->NextResult();
    };
    // The three ways to run over the limit use one connection in turn. After each of them a short
    // query must succeed, which shows that the rest of the huge result was disposed of.
    for (const std::function<void()>& run : std::vector<std::function<void()>>{
             [&] { fetchAll(huge); }, [&] { fetchAll("select 1; " + huge); }, [&] { skip(huge); }}) {
        EXPECT_EQ(CaughtError(run).Number(), kErrorResultTooLarge);
        ResultBudget budget(0);
        EXPECT_EQ(ColumnValues(QueryRowSet(connection, "select 7", budget), 0), std::vector<std::string>{"7"});
    }
}

TEST_F(PgNativeTest, AReaderThatStopsEarlyLeavesTheSessionUsable) {
    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    {
        // The inner block matters: the batch is destroyed at its end with 98500 rows unread,
        // before the connection is used again.
        std::unique_ptr<SqlBatch> batch = native->Execute("select g from generate_series(1, 100000) g");
        RowSet rows;
        for (const Column& column : batch->Columns()) rows.AddColumn(column);
        ResultBudget budget(0);
        // 1500 rows go past the first thousand, so reading stops in the middle of a later block
        // and not inside the first. FetchRow appends to rows, which puts the last one at index
        // 1499.
        for (int row = 0; row < 1500; ++row) ASSERT_TRUE(batch->FetchRow(rows, budget));
        EXPECT_EQ(rows.At(1499, 0).Value, "1500");
    }
    ResultBudget budget(0);
    EXPECT_EQ(ColumnValues(QueryRowSet(*native, "select 7", budget), 0), std::vector<std::string>{"7"});
}

TEST_F(PgNativeTest, ALongResultOfATableKeepsItsNotNullColumns) {
    // Past the first block the columns are described through another session,
    // which cannot see a table created in a transaction still open.
    const std::string query = "select id, t, g from " + table_ + " cross join generate_series(1, 600) g order by g, id";
    // Four table rows times 600 make 2400, enough to pass the first block.
    ExpectSameTranscripts({query});

    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    const std::string fresh = UniqueName("fresh");
    // The transaction stays open until the end, so the new table is visible to this session alone.
    // Its columns must still be described correctly although the result is 3000 rows long.
    native->BeginTransaction();
    ResultBudget budget(0);
    QueryRowSet(*native, "create table " + fresh + " (a int not null, b int)", budget);
    QueryRowSet(*native, "insert into " + fresh + " select g, g from generate_series(1, 3000) g", budget);
    std::unique_ptr<SqlBatch> batch = native->Execute("select a, b from " + fresh);
    ASSERT_EQ(batch->Columns().size(), 2u);
    // Column a was declared not null, so its flag must be clear, while b accepts NULL and has it
    // set.
    EXPECT_EQ(batch->Columns()[0].Flags & kColumnNullable, 0u);
    EXPECT_NE(batch->Columns()[1].Flags & kColumnNullable, 0u);
    RowSet rows;
    for (const Column& column : batch->Columns()) rows.AddColumn(column);
    batch->FetchAll(rows, budget);
    EXPECT_EQ(rows.RowCount(), 3000u);
    // The batch goes first, so that the rollback is not sent while a batch is still open on the
    // same session. Rolling back also removes the table, which is why nothing drops it.
    batch.reset();
    native->Rollback();
}

TEST_F(PgNativeTest, WhatPsqlOdbcMishandlesWorksOrFailsClearly) {
    std::unique_ptr<SqlConnection> native = nativeServer_.Connect();
    const std::string copy = UniqueName("copied");
    // psqlODBC wraps a lone SELECT or WITH in a cursor, where these fail.
    EXPECT_EQ(Transcript(*native, "select id into temp " + copy + " from " + table_),
              "result rows=0 affected=4\n  charged 0\n");
    EXPECT_NE(Transcript(*native, "with v as (select 5 id) insert into " + copy + " select id from v returning id")
                  .find("  row [5]"),
              std::string::npos);

    // psqlODBC waits for ever on a COPY to the client, and drops the text
    // after a NUL; here both are refused, and the session goes on.
    const std::string copyOut = Transcript(*native, "copy " + copy + " to stdout");
    EXPECT_NE(copyOut.find("error 1 "), std::string::npos) << copyOut;
    EXPECT_NE(copyOut.find("COPY"), std::string::npos) << copyOut;
    const std::string copyIn = Transcript(*native, "copy " + copy + " from stdin");
    EXPECT_NE(copyIn.find("error 1 "), std::string::npos) << copyIn;
    // The length of 22 covers the eight characters before the NUL, the NUL itself and the thirteen
    // after it. Without it the drop would be missing from the text and the refusal would not be
    // tested.
    const std::string nul = Transcript(*native, std::string("select 1\0; drop table ", 22) + copy);
    EXPECT_NE(nul.find("error 50074 "), std::string::npos) << nul;
    // Four copied rows and the one inserted make 5. The table still exists and is complete, so
    // neither COPY changed it and the drop behind the NUL was not run.
    EXPECT_NE(Transcript(*native, "select count(*) from " + copy).find("  row [5]"), std::string::npos);

    // psqlODBC turns infinity into dates of its own and drops " BC" from a
    // date; the server's text is kept (a zoned timestamp still loses its zone).
    ResultBudget budget(0);
    const RowSet dates = QueryRowSet(*native,
                                     "select 'infinity'::timestamp, '-infinity'::timestamptz, 'infinity'::date, "
                                     "'0044-03-15 BC'::date, '0044-03-15 12:00:00+00 BC'::timestamptz",
                                     budget);
    std::vector<std::string> texts;
    for (std::size_t column = 0; column < dates.ColumnCount(); ++column) texts.push_back(ColumnValues(dates, column)[0]);
    // In the last value +00 is gone from the middle while " BC" after it stays, so removing the
    // zone must not cut off the rest of the text.
    EXPECT_EQ(texts, (std::vector<std::string>{"infinity", "-infinity", "infinity", "0044-03-15 BC",
                                               "0044-03-15 12:00:00 BC"}));
}

}  // namespace
}  // namespace pellora::test
