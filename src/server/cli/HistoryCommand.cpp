/*
 * Reads the request history from a chosen time on and prints it as text lines or as one JSON
 * object. ParseSince turns the --since text into seconds since the epoch, trying a span first and
 * then a local date. RunHistoryCommand reads the entries from that time and gives each to
 * EntryJson or PrintEntry. A bad time is raised as a PelloraError, so it leaves through the same
 * PrintFailure as an error from the history itself.
 */
#include "server/cli/HistoryCommand.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "server/cli/CommandOutput.h"
#include "server/history/RequestHistory.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace pellora {
namespace {

using nlohmann::json;

std::string LocalTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
    return out.str();
}

// Splits the text into a number and a one-letter unit: "90m" gives 90 and 'm', hence now - 5400.
std::optional<std::int64_t> ParseSpan(const std::string& text, std::int64_t now) {
    if (text.size() < 2) return std::nullopt;
    std::int64_t count = 0;
    // Points at the unit letter, which is also where the number has to end.
    const char* last = text.data() + text.size() - 1;
    const auto [end, ec] = std::from_chars(text.data(), last, count);
    // Stopping short of the unit refuses "1.5h" and dates such as "2026-12-14". The cap keeps the
    // products small: 100000 days are 8640000000 seconds, well within 64 bits.
    if (ec != std::errc() || end != last || count < 0 || count > 100000) return std::nullopt;
    switch (*last) {
        case 'm': return now - count * 60;
        case 'h': return now - count * 3600;
        case 'd': return now - count * 86400;
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> ParseLocalTime(const std::string& text) {
    // For "2026-12-14 18:30" the first format fails for want of seconds and the second matches.
    // Parts a format does not name stay zero, so a bare date means midnight.
    for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
        std::tm parts{};
        std::istringstream in(text);
        in >> std::get_time(&parts, format);
        // Text left over after the format counts as no match, so the date-only format cannot
        // accept a date followed by something else.
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        parts.tm_isdst = -1;
        const std::time_t time = std::mktime(&parts);
        // mktime reports failure as -1, so the one second before the epoch is refused as well.
        if (time != static_cast<std::time_t>(-1)) return static_cast<std::int64_t>(time);
    }
    return std::nullopt;
}

// A negative Messages means there is no count to show: it becomes null here, and PrintEntry leaves
// the column out.
json EntryJson(const HistoryEntry& entry) {
    return json{{"time", LocalTime(entry.Time)},  {"sql_server", entry.SqlServer},
                {"calling_user", entry.CallingUser}, {"subject", entry.Subject},
                {"recipients", entry.Recipients},  {"result", entry.Result},
                {"error_number", entry.ErrorNumber}, {"message_bytes", entry.MessageBytes},
                {"duration_ms", entry.DurationMs},
                {"messages", entry.Messages >= 0 ? json(entry.Messages) : json(nullptr)}};
}

void PrintEntry(const HistoryEntry& entry) {
    std::cout << LocalTime(entry.Time) << "  " << entry.Result;
    if (entry.ErrorNumber != 0) std::cout << " (error " << entry.ErrorNumber << ")";
    std::cout << "  " << ForTerminal(entry.SqlServer) << "  " << ForTerminal(entry.CallingUser) << "  " << entry.Recipients
              << (entry.Recipients == 1 ? " recipient  " : " recipients  ");
    if (entry.Messages >= 0) std::cout << entry.Messages << (entry.Messages == 1 ? " message  " : " messages  ");
    // As a JSON string the subject is quoted, so an empty one or one with spaces at its ends stays
    // visible.
    std::cout << entry.MessageBytes << " bytes  "
              << entry.DurationMs << " ms  " << ForTerminal(DumpJson(entry.Subject)) << "\n";
}

}  // namespace

std::optional<std::int64_t> ParseSince(const std::string& text, std::int64_t now) {
    if (auto span = ParseSpan(text, now)) return span;
    return ParseLocalTime(text);
}

CLI::App* AddHistoryCommand(CLI::App& app, HistoryCommandOptions& options) {
    CLI::App* history = app.add_subcommand("history", "Show what became of the requests of the last days");
    // The options are bound by reference and filled when the app parses, so the struct has to live
    // until then.
    history->add_option("--since", options.Since,
                        "From this time on: 2026-12-14, \"2026-12-14 18:30\" (local time), or 90m, 12h, 7d back");
    history->add_flag("--failed", options.FailedOnly, "Only the requests that failed");
    history->add_flag("--json", options.Json, "Print JSON");
    return history;
}

int RunHistoryCommand(const HistoryCommandOptions& options, const std::optional<std::string>& home) {
    try {
        const InstallFolder folder = InstallFolder::Resolve(home);
        // Stays empty without --since, and Read is then given no starting time.
        std::optional<std::int64_t> since;
        if (options.Since) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            since = ParseSince(*options.Since, now);
            if (!since)
                throw PelloraError(kErrorHistory, ServerSource("HistoryCommand", "Since"),
                                   "--since " + *options.Since +
                                       " is no time: give a date (2026-12-14), a date and time (\"2026-12-14 "
                                       "18:30\") or a span back from now (90m, 12h, 7d).");
        }
        const RequestHistory history(folder, HistoryDays(folder));
        const std::vector<HistoryEntry> entries = history.Read(since, options.FailedOnly);
        if (options.Json) {
            json list = json::array();
            for (const HistoryEntry& entry : entries) list.push_back(EntryJson(entry));
            std::cout << DumpJson(json{{"requests", list}}) << "\n";
        } else if (entries.empty()) {
            std::cout << "No requests" << (options.FailedOnly ? " failed" : "") << " in that time.\n";
        } else {
            for (const HistoryEntry& entry : entries) PrintEntry(entry);
        }
        return 0;
    } catch (const PelloraError& e) {
        return PrintFailure(e, options.Json);
    }
}

}  // namespace pellora
