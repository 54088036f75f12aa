// The throw-away PostgreSQL cluster of the test run, as test code sees it:
// where it listens (from the environment the CTest fixture sets) and small
// helpers to run administration statements and make names that no other test
// uses. Tests that need it call pellora_requires_postgres in CMake.
#pragma once

#include "server/query/ConnectionString.h"
#include "server/query/SqlClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

namespace pellora::test {

struct PostgresServer {
    std::string Host;    // socket folder
    std::string Port;
    std::string User;    // superuser, trusted
    std::string Driver;  // registered ODBC driver name

    // The server of this test run; nullopt when the fixture is not in force
    // (the program run by hand, outside CTest).
    static std::optional<PostgresServer> FromEnvironment() {
        const char* host = std::getenv("PELLORA_TEST_PG_HOST");
        if (!host || !*host) return std::nullopt;
        auto read = [](const char* name, const char* fallback) {
            const char* value = std::getenv(name);
            return std::string(value && *value ? value : fallback);
        };
        return PostgresServer{host, read("PELLORA_TEST_PG_PORT", "5432"), read("PELLORA_TEST_PG_USER", "postgres"),
                              read("PELLORA_TEST_PG_DRIVER", "PostgreSQL Unicode")};
    }

    // The DataSource setting that reaches this server.
    std::string DataSource() const { return Host + ":" + Port; }

    ClientSettings Settings() const {
        ClientSettings settings;
        settings.Driver = Driver;
        settings.DataSource = DataSource();
        return settings;
    }

    // An open superuser connection to `database`.
    std::unique_ptr<SqlConnection> Connect(const std::string& database = "postgres") const {
        ConnectionTarget target = MapConnection(SqlLogin("test", User, ""), Settings());
        target.Database = database;
        std::unique_ptr<SqlConnection> connection = CreateConnection(target);
        connection->Open({});
        return connection;
    }

    // Runs administration statements through all their results.
    void Run(const std::string& sql, const std::string& database = "postgres") const {
        std::unique_ptr<SqlConnection> connection = Connect(database);
        std::unique_ptr<SqlBatch> batch = connection->Execute(sql);
        while (batch->HasResult()) batch->NextResult();
    }
};

// A name that no other test of this run uses: `stem` + process id + counter.
inline std::string UniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

// Skips the test when no cluster is configured (outside CTest).
#define PELLORA_REQUIRE_POSTGRES(server)                                                               \
    const std::optional<::pellora::test::PostgresServer> server##Found =                               \
        ::pellora::test::PostgresServer::FromEnvironment();                                            \
    if (!server##Found) GTEST_SKIP() << "PELLORA_TEST_PG_HOST is not set: run through CTest";           \
    const ::pellora::test::PostgresServer& server = *server##Found

}  // namespace pellora::test
