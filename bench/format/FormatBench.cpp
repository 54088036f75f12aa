// Measures how rendering scales: text grid, separated values and HTML for
// result sets of growing size (eight columns), reporting time per row and the
// peak memory the rendering adds beyond the row set, against the output size.
#include "server/format/HTMLGrid.h"
#include "server/format/TextGrid.h"

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using pellora::ColumnKind;
using pellora::RowSet;

// Resident and peak resident memory of this process, in bytes.
std::size_t StatusBytes(const std::string& key) {
    // The kernel writes each entry as a key, blanks, a decimal number and "kB". The key passed in
    // includes its colon, so it matches one entry only; strtoull skips the blanks and stops at the
    // unit, and "VmRSS:   2048 kB" gives 2097152 bytes.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    // An absent key reads as 0, which Time turns into an extra peak of 0.
    return 0;
}

// Starts a new peak measurement at the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A deterministic result set: ids, names, cities with non-ASCII letters,
// amounts, quantities, timestamps, flags and notes that need HTML encoding or
// are NULL now and then.
RowSet MakeResult(std::size_t rowCount) {
    // The moduli used below must match these array lengths: 8 names, 8 cities and 6 notes.
    static const char* const kNames[] = {"Ann", "Bartholomew", "Chloé", "Dmitri", "Eve", "Fátima", "Gustav", "Hiro"};
    static const char* const kCities[] = {"Oslo", "Łódź", "São Paulo", "Zürich", "Lyon", "Kraków", "Tromsø", "Cork"};
    static const char* const kNotes[] = {"ok", "late & short", "<none>", "", "re-order \"soon\"", "fine"};
    RowSet rows;
    // The cells of a row are appended in exactly this column order.
    rows.AddColumn({"id", ColumnKind::Integer});
    rows.AddColumn({"customer", ColumnKind::Text});
    rows.AddColumn({"city", ColumnKind::Text});
    rows.AddColumn({"amount", ColumnKind::Decimal});
    rows.AddColumn({"quantity", ColumnKind::Integer});
    rows.AddColumn({"ordered", ColumnKind::DateTime});
    rows.AddColumn({"paid", ColumnKind::Boolean});
    rows.AddColumn({"note", ColumnKind::Text});
    // The fixed start value makes repeated runs of one build render the same data.
    std::uint64_t seed = 42;
    auto next = [&seed] {
        // A linear congruential step that relies on unsigned wraparound at 2^64. The low bits of
        // such a sequence repeat quickly, so the shift keeps only the top 31, which matters for
        // small moduli such as 2 and 8.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    char buffer[64];
    for (std::size_t i = 0; i < rowCount; ++i) {
        rows.AppendValue(std::to_string(i + 1));
        rows.AppendValue(kNames[next() % 8]);
        rows.AppendValue(kCities[next() % 8]);
        std::snprintf(buffer, sizeof buffer, "%llu.%02llu", static_cast<unsigned long long>(next() % 100000),
                      static_cast<unsigned long long>(next() % 100));
        rows.AppendValue(buffer);
        rows.AppendValue(std::to_string(next() % 500));
        // Days stop at 28 so that every generated month and day is a real date, February included.
        std::snprintf(buffer, sizeof buffer, "2024-%02llu-%02llu %02llu:%02llu:%02llu",
                      static_cast<unsigned long long>(next() % 12 + 1), static_cast<unsigned long long>(next() % 28 + 1),
                      static_cast<unsigned long long>(next() % 24), static_cast<unsigned long long>(next() % 60),
                      static_cast<unsigned long long>(next() % 60));
        rows.AppendValue(buffer);
        rows.AppendValue(next() % 2 ? "1" : "0");
        // About one note in ten is NULL. A NULL row draws one number fewer than the others, so
        // changing this test shifts all the data after it.
        if (next() % 10 == 0) rows.AppendNull();
        else rows.AppendValue(kNotes[next() % 6]);
        rows.EndRow();
    }
    return rows;
}

// CPU time of the whole process, all threads together, so time spent waiting for a processor does
// not count.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Measure {
    double seconds = 0;
    double cpuSeconds = 0;
    std::size_t outputBytes = 0;
    std::size_t extraPeakBytes = 0;
};

// The row set must exist before this call: its memory is then part of the starting size, and only
// what the rendering adds shows up as extra peak.
Measure Time(const std::function<std::string()>& render) {
    const std::size_t before = StatusBytes("VmRSS:");
    ResetPeak();
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // The output stays alive until the peak has been read, and reading it comes after both clocks
    // have stopped, so the file access is not timed.
    const std::string output = render();
    const auto stop = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds() - cpuStart;
    const std::size_t peak = StatusBytes("VmHWM:");
    // The sizes are unsigned, so a peak below the starting size would wrap to a huge number; it
    // counts as 0 instead. From 200 MiB to a peak of 260 MiB gives 60 MiB.
    return {std::chrono::duration<double>(stop - start).count(), cpu, output.size(), peak > before ? peak - before : 0};
}

// The per-row figure uses CPU time, not wall time: 0.5 s for 1000000 rows prints 500 ns/row.
void Report(const char* format, std::size_t rows, const Measure& m) {
    std::printf("%-5s %8zu rows  wall %6.3f s  cpu %6.3f s  %5.0f cpu ns/row  output %6.1f MiB  "
                "extra peak %6.1f MiB  peak/output %.2f\n",
                format, rows, m.seconds, m.cpuSeconds, m.cpuSeconds * 1e9 / static_cast<double>(rows),
                static_cast<double>(m.outputBytes) / 1048576.0, static_cast<double>(m.extraPeakBytes) / 1048576.0,
                static_cast<double>(m.extraPeakBytes) / static_cast<double>(m.outputBytes));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const pellora::InstallFolder home(std::filesystem::temp_directory_path());
    const pellora::MetaDataRow meta{"Orders", "All regions", "Source: benchmark"};
    // The default gives 250000, 500000 and 1000000 rows. Time per row that stays level across the
    // three means linear scaling.
    for (std::size_t rowCount : {largest / 4, largest / 2, largest}) {
        RowSet rows = MakeResult(rowCount);
        std::printf("row set: %zu rows x 8 columns, %.1f MiB of cells\n", rowCount,
                    static_cast<double>(rows.MemoryBytes()) / 1048576.0);
        Report("text", rowCount, Time([&] { return pellora::GetTextGrid(rows, false, 0, "", &meta); }));
        // Same call as for the text grid except for the fourth argument, the separator.
        Report("csv", rowCount, Time([&] { return pellora::GetTextGrid(rows, false, 0, ",", &meta); }));
        std::vector<std::string> images;
        Report("html", rowCount, Time([&] {
                   return pellora::GetHTMLGrid(rows, false, images, false, 1, "", 1, &meta, home);
               }));
    }
    return 0;
}
