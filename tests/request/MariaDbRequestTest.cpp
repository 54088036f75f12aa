// Requests against the throw-away MariaDB server of the test run, through
// unixODBC and Debian's MariaDB driver: values of each kind in the mail as
// the other backends show them, the database a request names, and the user
// switch that MariaDB cannot make, refused in words.
#include "RequestTestSupport.h"

#include "server/query/SqlDialect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace pellora::test {
namespace {

std::string UniqueDatabase() {
    static std::atomic<int> counter{0};
    return "pellora_mdb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

constexpr const char* kMariaDbDriver = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";

class MariaDbRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* socket = std::getenv("PELLORA_TEST_MARIADB_SOCKET");
        if (!socket || !*socket) GTEST_SKIP() << "PELLORA_TEST_MARIADB_SOCKET is not set: run through CTest";
        socket_ = socket;
        database_ = UniqueDatabase();
        // root logs in by the socket's peer user, as the tests run.
        install.WriteSettings(std::string("[SQL:") + kServer + "]\r\nConnectionType=Sql\r\nSqlUsername=root\r\n" +
                              "Driver=" + kMariaDbDriver + "\r\nDataSource=" + socket_ +
                              "\r\nPrimaryMailServer=Pickup\r\n\r\n" + PickupSection());
        Mariadb("create database " + QuoteMariaDbName(database_) + " character set utf8mb4; use " +
                QuoteMariaDbName(database_) +
                "; create table sales(id int, region varchar(40), amount decimal(10,2), ratio double, sold date, "
                "stamp datetime, flag bit(1), note text);"
                "insert into sales values (1, 'Łódź', 1234.50, 0.25, '2026-12-14', '2026-12-14 18:30:05', 1, NULL);");
    }

    void TearDown() override {
        if (!database_.empty()) Mariadb("drop database if exists " + QuoteMariaDbName(database_));
    }

    void Mariadb(const std::string& sql) const {
        const TempFolder scratch;
        const ProgramRun run = RunProgramIn({"/usr/bin/mariadb", "--no-defaults", "-S", socket_, "-u", "root", "-e", sql},
                                            install.Home(), scratch);
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
    }

    std::string socket_;
    std::string database_;
    RequestInstallation install;
};

TEST_F(MariaDbRequestTest, ValuesOfEachKindReachTheMailFromTheNamedDatabase) {
    SendMailArguments a = Request();
    a.DbUse = database_;
    a.Subject = "<sql>select database()</sql>";
    a.Query = "select id, region, amount, ratio, sold, stamp, note from sales";
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].Header("Subject").value_or(""), database_);
    const std::string body = BodyText(*BodyPart(mail[0]));
    // Columns as wide as their widest value counted in characters, a NULL blank.
    EXPECT_NE(body.find("id region amount  ratio sold       stamp               note \n"
                        "-- ------ ------- ----- ---------- ------------------- ---- \n"
                        "1  Łódź   1234.50 0.25  2026-12-14 2026-12-14 18:30:05      "),
              std::string::npos)
        << body;
}

TEST_F(MariaDbRequestTest, AUserSwitchIsRefusedInWords) {
    SendMailArguments a = Request();
    a.DbUse = database_;
    a.SetUser = "someone";
    a.Query = "select 1";
    try {
        install.Send(a);
        FAIL() << "ran as someone else";
    } catch (const PelloraError& e) {
        EXPECT_NE(e.Description().find("MariaDB and MySQL cannot run a session as another user"), std::string::npos)
            << e.Description();
    }
    EXPECT_TRUE(install.TakePickedUp().empty());
}

}  // namespace
}  // namespace pellora::test
