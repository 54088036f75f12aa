// The instances offered: clusters from real configuration files, data
// sources from unixODBC's own files.
#include "config/setup/SqlInstances.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace pellora::config {

// Found by argument-dependent lookup, so outside the unnamed namespace.
bool operator==(const SqlInstance& a, const SqlInstance& b) {
    // Names are compared exactly here, including case, so a merge that kept the wrong spelling
    // would fail its test.
    return a.Name == b.Name && a.Driver == b.Driver && a.DataSource == b.DataSource;
}

// GoogleTest calls this to print an instance when a comparison fails; without it the output would
// be raw bytes.
void PrintTo(const SqlInstance& instance, std::ostream* out) {
    *out << instance.Name << " | " << instance.Driver << " | " << instance.DataSource;
}

namespace {

TEST(PostgresClustersTest, ReadsNamePortAndSocketOfEachCluster) {
    const test::TempFolder root;
    // The commented-out port must be ignored and the comment after the real one cut off. Of the
    // two socket entries the abstract one, marked by @, is passed over, which leaves
    // /run/postgresql:5433.
    root.Write("15/main/postgresql.conf",
               "# port = 1\n"
               "port = 5433\t\t\t\t# (change requires restart)\n"
               "unix_socket_directories = '@abstract, /run/postgresql'  # comma-separated\n"
               "cluster_name = '15/main'\n");
    // A doubled quote stands for one quote, and a # inside quotes starts no comment, so the name
    // is it's #1.
    root.Write("16/other/postgresql.conf", "port=6000\ncluster_name = 'it''s #1'\n");
    // An empty file still makes a cluster: its name comes from the folders, 16/plain, and its port
    // and socket folder are the defaults. The next folder has no postgresql.conf and is not
    // listed.
    root.Write("16/plain/postgresql.conf", "");
    root.Write("16/nofile/pg_hba.conf", "");
    const std::vector<SqlInstance> expected{{"15/main", "postgresql", "/run/postgresql:5433"},
                                            {"it's #1", "postgresql", "/var/run/postgresql:6000"},
                                            {"16/plain", "postgresql", "/var/run/postgresql:5432"}};
    EXPECT_EQ(ListPostgresClusters(root.Path()), expected);
    EXPECT_TRUE(ListPostgresClusters(root.Path() / "missing").empty());
}

TEST(MergeInstancesTest, FirstOfEachNameInAnyCaseWins) {
    // SALES is dropped because Sales came earlier, so the direct connection wins over the data
    // source and keeps its spelling. Stock has no rival and follows.
    const std::vector<SqlInstance> merged = MergeInstances(
        {{{"Sales", "postgresql", "/a:1"}}, {{"SALES", "DSN", "SALES"}, {"Stock", "DSN", "Stock"}}});
    EXPECT_EQ(merged, (std::vector<SqlInstance>{{"Sales", "postgresql", "/a:1"}, {"Stock", "DSN", "Stock"}}));
}

// unixODBC reads its system data sources from $ODBCSYSINI/odbc.ini.
TEST(OdbcDataSourcesTest, ListsTheDataSourcesOfTheDriverManager) {
    const test::TempFolder folder;
    // The driver library does not exist, which is fine here because listing data sources does not
    // load it.
    folder.Write("odbcinst.ini", "[Fake]\nDriver=/nonexistent/libfake.so\n");
    folder.Write("odbc.ini", "[Accounts]\nDriver=Fake\n\n[Stock Room]\nDriver=Fake\n");
    const char* old = std::getenv("ODBCSYSINI");
    // The value is copied because the pointer from getenv may become invalid once setenv replaces
    // the variable. An empty optional records that it was not set, so that it can be unset again
    // afterwards.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("ODBCSYSINI", folder.Path().c_str(), 1);
    const std::vector<SqlInstance> sources = ListOdbcDataSources();
    if (saved)
        ::setenv("ODBCSYSINI", saved->c_str(), 1);
    else
        ::unsetenv("ODBCSYSINI");
    // Searched for and not compared as a whole list, because the driver manager may also report
    // the user's own data sources.
    EXPECT_NE(std::find(sources.begin(), sources.end(), SqlInstance{"Accounts", "DSN", "Accounts"}), sources.end());
    EXPECT_NE(std::find(sources.begin(), sources.end(), SqlInstance{"Stock Room", "DSN", "Stock Room"}),
              sources.end());
}

TEST(PostgresDriverTest, ToldFromTheDriverName) {
    EXPECT_TRUE(IsPostgresDriver("postgresql"));
    EXPECT_TRUE(IsPostgresDriver("PostgreSQL Unicode"));
    EXPECT_FALSE(IsPostgresDriver("ODBC Driver 18 for SQL Server"));
    // DSN stands for a data source of any kind, so the name alone does not show PostgreSQL.
    EXPECT_FALSE(IsPostgresDriver("DSN"));
}

}  // namespace
}  // namespace pellora::config
