// How much of a small report its chart costs: the median time to draw a
// 50-category bar chart (ReadChartData and the PNG), and the median time of
// a whole request that carries it (a 50-row SQLite query rendered as an HTML
// body with the chart, written to a pickup folder), with their ratio.
//   chart_bench [ROUNDS]      (default 20)
#include "server/render/ChartData.h"
#include "server/render/ChartRenderer.h"
#include "server/request/Message.h"
#include "server/settings/Installation.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times each call of the action on its own and returns the middle of the sorted times, so a few
// slow rounds barely move the result. With an even count it takes the upper of the two middle
// values: 20 rounds give times[10], the eleventh smallest. Needs at least one round, since an
// empty list has no element to return.
double MedianMs(int rounds, const std::function<void()>& action) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Builds in memory the same labels and amounts that the SQL insert in main puts into the sales
// table, so both measurements chart equal data. Row 8, for example, is "Region 8" with 8 * 137 %
// 1000 = 96, giving "96.50".
pellora::RowSet FiftyCategories() {
    pellora::RowSet rows;
    rows.AddColumn({.Name = "Region", .Kind = pellora::ColumnKind::Text});
    rows.AddColumn({.Name = "Revenue", .Kind = pellora::ColumnKind::Decimal});
    for (int i = 1; i <= 50; ++i) {
        rows.AppendValue("Region " + std::to_string(i));
        rows.AppendValue(std::to_string(i * 137 % 1000) + ".50");
        rows.EndRow();
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising that to 1 keeps MedianMs from getting an
    // empty run.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    pellora::ChartOptions options;
    options.Type = pellora::ChartType::Bar;
    options.Height = 720;
    const pellora::RowSet rows = FiftyCategories();
    const auto renderer = pellora::MakeChartRenderer();
    // The renderer is created once, outside the timing; reading the chart data is timed again in
    // each round.
    const double drawMs = MedianMs(rounds, [&] { renderer->DrawPng(pellora::ReadChartData(options, rows)); });

    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // folder's real name.
    char pattern[] = "/tmp/pellora-chart-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path home = fs::path(pattern) / "home";
    pellora::InitInstallFolder(home, fs::path(PELLORA_SOURCE_DIR) / "install");
    fs::create_directories(home / "Pickup");
    // The temporary stream is closed at the end of this statement, so the settings are fully on
    // disk before a request is made.
    std::ofstream(home / "Pellora.ini")
        << "[ADMIN:Pellora]\r\nScheduler=serve\r\n\r\n[SQL:BENCH]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\n"
           "DataSource=data.db\r\nPrimaryMailServer=Pickup\r\n\r\n[MAIL:Pickup]\r\nSendMethod=1\r\n"
           "LocalMailPickupFolder=Pickup\r\nConnectionTimeout=5\r\nAuthenticationMethod=0\r\n"
           "SenderEmail=bench@example.com\r\n";
    sqlite3* db = nullptr;
    sqlite3_open((home / "data.db").c_str(), &db);
    sqlite3_exec(db,
                 "create table sales(region text, revenue numeric(10,2));"
                 "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50) "
                 "insert into sales select 'Region ' || i, (i * 137 % 1000) + 0.5 from n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    pellora::SendMailArguments request;
    request.Recipients = "to@example.com";
    request.Subject = "Report";
    request.Message = "{Query1}";
    request.MessageFormat = "html";
    request.SqlServer = "BENCH";
    // The chart directive sits in an SQL comment, which SQLite skips, so the query returns the
    // same rows with or without it.
    request.Query = "/*<chart type='bar' height='720'/>*/ select region, revenue from sales";
    const double requestMs = MedianMs(rounds, [&] {
        pellora::Message message{pellora::InstallFolder(home)};
        message.SendMailMSSQL(request);
    });
    // The lambda below captures the request by reference; only the query text differs from the run
    // before.
    request.Query = "select region, revenue from sales";
    const double plainMs = MedianMs(rounds, [&] {
        pellora::Message message{pellora::InstallFolder(home)};
        message.SendMailMSSQL(request);
    });
    fs::remove_all(pattern);

    std::printf("chart_draw_ms_per_chart_50_bars %.2f\n", drawMs);
    std::printf("chart_request_ms %.2f\n", requestMs);
    std::printf("chart_request_without_chart_ms %.2f\n", plainMs);
    // The drawing time comes from its own run, not from inside the request: 5 ms against 20 ms
    // would print 0.25.
    std::printf("chart_draw_share_of_request %.2f\n", drawMs / requestMs);
    return 0;
}
