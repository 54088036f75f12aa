// The outbox against the extension's HTTP path: one 10-row request at a time
// from a database session, through a real `pellora serve` serving both
// bindings of one cluster. Run by bench/outbox/run, which starts the cluster
// and installs the extension (see bench/README.md).
//
//   outbox_bench [--requests N] [--rounds R] [--warmup W]
//
// The cluster comes from PELLORA_TEST_PG_HOST / _PORT / _USER. One database
// holds the outbox (the PL/pgSQL sp_sendPLR, no extension), the other the
// extension; each is set up by `pellora setup-db` of this build. A client
// session per database calls sp_sendPLR N times a round, the two sides
// taking turns call by call; every call's wall time is kept, and the mail
// server (loopback, discarding) must have accepted one message per call.
#include "common/InstallFolder.h"
#include "server/query/ConnectionString.h"
#include "server/query/SqlClient.h"
#include "server/settings/Installation.h"
#include "http/ApiProcess.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"
#include "support/postgres/PostgresServer.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;
using pellora::test::PostgresServer;

namespace {

// Both databases are dropped and created anew on every run, so neither name may belong to anything
// worth keeping on the cluster.
constexpr const char* kOutboxDatabase = "bench_outbox";
constexpr const char* kHttpDatabase = "bench_http";
// The text is placed between single quotes in the SQL call, unescaped, so it must not contain a
// single quote itself.
constexpr const char* kQuery = "select n, label, amount from bench_rows order by n";

struct Options {
    int Requests = 200;
    int Rounds = 3;
    int Warmup = 10;
};

// MapConnection works from the login and the settings, which carry no database; that is put into
// the target afterwards and must be there before CreateConnection.
std::unique_ptr<pellora::SqlConnection> Connect(const PostgresServer& pg, const std::string& database) {
    pellora::ClientSettings settings;
    settings.Driver = pellora::kPostgresDriver;
    settings.DataSource = pg.DataSource();
    pellora::ConnectionTarget target = pellora::MapConnection(pellora::SqlLogin("bench", pg.User, ""), settings);
    target.Database = database;
    std::unique_ptr<pellora::SqlConnection> connection = pellora::CreateConnection(target);
    connection->Open({});
    return connection;
}

// The one text of the call's first result.
std::string CallOnce(pellora::SqlConnection& connection, const std::string& sql) {
    pellora::ResultBudget budget(0);
    const pellora::RowSet rows = pellora::QueryRowSet(connection, sql, budget);
    // A result without rows becomes an empty string, which Side::Measure then counts as an error
    // because it is not "Mail sent".
    return rows.RowCount() == 0 ? std::string() : std::string(rows.At(0, 0).Value);
}

// One side of the comparison, with a session of its own. Ms holds one entry for each kept call, in
// call order; Errors also counts the warm-up calls.
struct Side {
    std::string Name;
    std::unique_ptr<pellora::SqlConnection> Connection;
    std::string Call;
    std::vector<double> Ms;
    int Errors = 0;

    // An exception becomes the answer text, so a failed call is reported and counted like a wrong
    // answer and the run goes on. Its time is kept too.
    void Measure(bool keep) {
        const auto start = std::chrono::steady_clock::now();
        std::string answer;
        try {
            answer = CallOnce(*Connection, Call);
        } catch (const std::exception& e) {
            answer = e.what();
        }
        // The clock is read before the answer is checked, so that writing an error to the console
        // stays out of the measured time.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (answer != "Mail sent") {
            ++Errors;
            std::cerr << Name << ": " << answer << "\n";
        }
        if (keep) Ms.push_back(ms);
    }
};

double Percentile(std::vector<double> values, double percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(percent / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A peer of zero is normal for error counts, so it is handled before dividing: 0 against 0 gives
// "1.000", 2 against 0 gives "inf", and 3 against 4 gives "0.750".
std::string Ratio(double value, double peer) {
    if (peer == 0) return value == 0 ? "1.000" : "inf";
    return fmt::format("{:.3f}", value / peer);
}

// "pellora" is the outbox and "peer" the HTTP path, so a ratio below 1 means that the outbox was
// quicker.
void Figure(const std::string& name, double value, double peer) {
    std::cout << fmt::format("{}: pellora={:.3f} peer={:.3f} ratio={}", name, value, peer, Ratio(value, peer))
              << std::endl;
}

// The first argument is named in the error text, so the list must not be empty. A non-zero exit
// throws, which ends the benchmark before anything is measured.
void RunPellora(const fs::path& home, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{PELLORA_EXECUTABLE, "--home", home.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pellora::test::ProgramResult run = pellora::test::RunProgram(command);
    if (run.ExitCode != 0) throw std::runtime_error("pellora " + arguments[0] + ": " + run.Err);
}

int Run(const Options& options) {
    const std::optional<PostgresServer> found = PostgresServer::FromEnvironment();
    if (!found) throw std::runtime_error("PELLORA_TEST_PG_HOST is not set: run through bench/outbox/run");
    const PostgresServer& pg = *found;
    for (const char* database : {kOutboxDatabase, kHttpDatabase}) {
        // FORCE ends sessions still connected from an earlier run; without it PostgreSQL refuses
        // to drop a database in use.
        pg.Run(std::string("DROP DATABASE IF EXISTS ") + database + " WITH (FORCE)");
        pg.Run(std::string("CREATE DATABASE ") + database);
        // The amounts are the same on every run: row 1 gets 1337 / 100.0 = 13.37 and row 10 gets
        // 133.70.
        pg.Run("CREATE TABLE bench_rows AS SELECT g AS n, 'row ' || g || ' of the bench' AS label, "
               "(g * 1337 % 50000) / 100.0 AS amount FROM generate_series(1, 10) g",
               database);
    }

    pellora::test::SmtpServerOptions discard;
    discard.Discard = true;
    const pellora::test::SmtpServer smtp(discard);
    // Declared before the daemon and so destroyed after it: the home folder exists for as long as
    // the daemon runs.
    const pellora::test::TempFolder scratch;
    const fs::path home = scratch.Path() / "home";
    pellora::InitInstallFolder(home, fs::path(PELLORA_SOURCE_DIR) / "install");
    // Both sections get the same connection and mail server and differ only in the extra lines, so
    // the path taken is what the figures compare.
    const auto section = [&](const std::string& name, const std::string& extra) {
        return "[SQL:" + name + "]\r\nDriver=postgresql\r\nDataSource=" + pg.DataSource() +
               "\r\nConnectionType=Sql\r\nSqlUsername=" + pg.User + "\r\nPrimaryMailServer=Main\r\n" + extra + "\r\n";
    };
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before setup-db reads it.
    std::ofstream(home / "Pellora.ini", std::ios::binary | std::ios::trunc)
        << "[ADMIN:Pellora]\r\nApiPort=" << pellora::test::FreeLoopbackPort() << "\r\n\r\n"
        << section("outbox", std::string("Outbox=1\r\nOutboxDatabase=") + kOutboxDatabase + "\r\n")
        << section("http", "")
        << "[MAIL:Main]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" << smtp.Port()
        << "\r\nConnectionTimeout=30\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n";
    RunPellora(home, {"setup-db", "outbox", "--database", kOutboxDatabase});
    RunPellora(home, {"setup-db", "http", "--database", kHttpDatabase});

    const pellora::test::DaemonProcess daemon(home);
    // No call is made before this log line appears, so the daemon's start-up does not end up in
    // the outbox's times.
    daemon.WaitForLog("serving the outbox of SQL section outbox");
    std::cerr << "outbox_bench: pellora serve " << daemon.Pid() << " on port " << daemon.Port() << "\n";
    const auto arguments = [](const char* database) {
        return std::string("recipients => 'bench@example.com', subject => 'Bench', db_use => '") + database +
               "', query => '" + kQuery + "'";
    };
    // The outbox offers sp_sendPLR as a procedure and the extension as a function, hence CALL
    // against SELECT; either way CallOnce reads the first column of the first row.
    Side outbox{"outbox", Connect(pg, kOutboxDatabase), "CALL sp_sendPLR(" + arguments(kOutboxDatabase) + ")", {}, 0};
    Side http{"http", Connect(pg, kHttpDatabase), "SELECT * FROM sp_sendPLR(" + arguments(kHttpDatabase) + ")", {}, 0};

    for (int i = 0; i < options.Warmup; ++i) {
        outbox.Measure(false);
        http.Measure(false);
    }
    std::vector<double> outboxMedians;
    std::vector<double> httpMedians;
    for (int round = 0; round < options.Rounds; ++round) {
        // Ms grows over all rounds, so the round's first index is noted here to cut its slice out
        // below; with 200 requests, the second round starts at 200.
        const std::size_t outboxFrom = outbox.Ms.size();
        const std::size_t httpFrom = http.Ms.size();
        for (int i = 0; i < options.Requests; ++i) {
            // Taking turns at going first, so both see the same load.
            Side& first = (round + i) % 2 == 0 ? outbox : http;
            // Adding the round number also changes who opens a round: the outbox starts round 0
            // and http starts round 1.
            Side& second = &first == &outbox ? http : outbox;
            first.Measure(true);
            second.Measure(true);
        }
        const std::vector<double> outboxRound(outbox.Ms.begin() + static_cast<std::ptrdiff_t>(outboxFrom), outbox.Ms.end());
        const std::vector<double> httpRound(http.Ms.begin() + static_cast<std::ptrdiff_t>(httpFrom), http.Ms.end());
        outboxMedians.push_back(Percentile(outboxRound, 50));
        httpMedians.push_back(Percentile(httpRound, 50));
        std::cerr << fmt::format("round {}: outbox p50 {:.2f} ms, http p50 {:.2f} ms\n", round + 1,
                                 outboxMedians.back(), httpMedians.back());
    }
    // Warm-up calls send mail too, so they belong in the total: the defaults give 2 * (10 + 3 *
    // 200) = 1220.
    const int calls = 2 * (options.Warmup + options.Rounds * options.Requests);
    if (smtp.Accepted() != calls - outbox.Errors - http.Errors)
        std::cerr << "outbox_bench: the mail server accepted " << smtp.Accepted() << " messages for " << calls
                  << " calls\n";

    Figure("outbox_request_10_rows_p50_ms", Percentile(outbox.Ms, 50), Percentile(http.Ms, 50));
    Figure("outbox_request_10_rows_p99_ms", Percentile(outbox.Ms, 99), Percentile(http.Ms, 99));
    // The median of the round medians is hardly moved by one disturbed round, whereas the two
    // figures above pool the calls of all rounds.
    Figure("outbox_request_10_rows_round_median_ms", Percentile(outboxMedians, 50), Percentile(httpMedians, 50));
    std::cout << fmt::format("outbox_request_errors: pellora={} peer={} ratio={}", outbox.Errors, http.Errors,
                             Ratio(outbox.Errors, http.Errors))
              << std::endl;
    std::cout << fmt::format("outbox_mail_accepted: {} of {} calls", smtp.Accepted(), calls) << std::endl;
    // Success needs both no errors and exactly one accepted message per call, so a lost or doubled
    // mail fails the run even when every answer was "Mail sent".
    return outbox.Errors + http.Errors == 0 && smtp.Accepted() == calls ? 0 : 1;
}

}  // namespace

// The exit code is 0 for a clean run, 1 for errors or a wrong mail count, and 2 when the benchmark
// could not be carried out.
int main(int argc, char** argv) {
    Options options;
    CLI::App app("A 10-row request through the outbox against the same request through the extension's HTTP path");
    app.add_option("--requests", options.Requests, "measured calls a side per round (default 200)")
        ->check(CLI::PositiveNumber);
    app.add_option("--rounds", options.Rounds, "rounds (default 3)")->check(CLI::Range(1, 100));
    app.add_option("--warmup", options.Warmup, "unmeasured calls a side first (default 10)")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "outbox_bench: " << e.what() << std::endl;
        return 2;
    }
}
