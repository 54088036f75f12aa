// The request history as a DBA reads it: requests sent by "pellora send",
// one failing, listed by "pellora history" with their outcomes; old entries
// pruned after HistoryDays.
#include "RequestTestSupport.h"
#include "server/cli/HistoryCommand.h"
#include "server/history/RequestHistory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// Whole seconds since the epoch, the unit of the journal's time column, so tests can shift an
// entry by multiples of 86400.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tests fill the journal either by running the program, as a user would, or directly through
// RequestHistory and RecordQuietly when they need entries with chosen times or texts. They read it
// back through HistoryJson or RequestHistory::Read. Everything happens in the fixture's own
// installation folder.
class HistoryTest : public ::testing::Test {
protected:
    // The home option goes in front of the subcommand, so every run works on the fixture's
    // installation. The arguments are taken by value because they are changed here.
    ProgramRun Pellora(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", install.Home().string()});
        return RunPellora(args, fs::current_path(), output);
    }
    // GoogleTest's ASSERT macros need a function that returns void, hence EXPECT here. After a
    // failed run without output the JSON parser throws, which also fails the test.
    nlohmann::json HistoryJson(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"history", "--json"});
        const ProgramRun run = Pellora(options);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return nlohmann::json::parse(run.Out).at("requests");
    }

    // The extra settings must end with a line break; they stand before the blank line and so stay
    // in the ADMIN section. The pickup section lets these tests send without a mail server.
    void WriteAdmin(const std::string& settings) const {
        install.Scratch().Write("home/Pellora.ini",
                                "[ADMIN:Pellora]\r\nScheduler=serve\r\n" + settings + "\r\n" + SqlSection() + PickupSection());
    }

    RequestInstallation install;
    TempFolder output;
};

TEST_F(HistoryTest, EachRequestIsListedWithItsOutcome) {
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--recipients", "a@example.com; b@example.com", "--copy-recipients",
                       "c@example.com", "--subject", "Nightly sales"})
                  .ExitCode,
              0);
    // In this call mode the message goes back to the caller instead of being mailed, so the run
    // succeeds without recipients and is recorded as "returned" with 0 bytes.
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--message", "x", "--call-mode", "ResultSet"}).ExitCode, 0);
    // The run fails, yet it must still leave an entry.
    ASSERT_EQ(Pellora({"send", "--sql-server", "NOWHERE", "--recipients", "a@example.com", "--subject", "Lost"})
                  .ExitCode,
              1);

    const nlohmann::json all = HistoryJson();
    ASSERT_EQ(all.size(), 3u) << all.dump();
    // Entries come oldest first, so the indexes follow the order of the three sends.
    EXPECT_EQ(all[0].at("subject"), "Nightly sales");
    EXPECT_EQ(all[0].at("result"), "sent");
    // Copy recipients count too: two in the main list and one copy make 3.
    EXPECT_EQ(all[0].at("recipients"), 3);
    EXPECT_EQ(all[0].at("sql_server"), kServer);
    EXPECT_EQ(all[0].at("error_number"), 0);
    // The size of what was handed over: the message in the pickup folder,
    // without the envelope lines the folder's reader takes first.
    std::uintmax_t pickedUp = 0;
    // Only the first request put anything in this folder, so the sum over all files is the size of
    // its mail.
    for (const auto& entry : fs::directory_iterator(install.Home() / "Pickup")) pickedUp += fs::file_size(entry);
    const std::uintmax_t envelope = std::string("X-Sender: reports@example.com\r\n").size() +
                                    3 * std::string("X-Receiver: a@example.com\r\n").size();
    EXPECT_EQ(all[0].at("message_bytes").get<std::uintmax_t>(), pickedUp - envelope);
    EXPECT_EQ(all[1].at("result"), "returned");
    EXPECT_EQ(all[1].at("message_bytes"), 0);
    EXPECT_EQ(all[2].at("result"), "failed");
    EXPECT_EQ(all[2].at("error_number"), 50004);
    EXPECT_EQ(all[2].at("sql_server"), "NOWHERE");

    const nlohmann::json failed = HistoryJson({"--failed"});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("subject"), "Lost");

    // Nothing since a minute ahead; the plain listing says so.
    const ProgramRun later = Pellora({"history", "--since", "2999-01-01"});
    EXPECT_EQ(later.ExitCode, 0) << later.Err;
    EXPECT_EQ(later.Out, "No requests in that time.\n");
    const ProgramRun plain = Pellora({"history", "--failed"});
    EXPECT_NE(plain.Out.find("failed (error 50004)  NOWHERE"), std::string::npos) << plain.Out;

    struct stat file {};
    ASSERT_EQ(::stat((install.Home() / kHistoryFile).c_str(), &file), 0);
    // The mask drops the file type bits. Only the owner may read or write the journal, which holds
    // subjects and user names.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// A merge is recorded as it went out: every message and recipient, and the
// subject as merged rather than its placeholders.
TEST_F(HistoryTest, AMergeIsRecordedWithItsMessagesAndRecipients) {
    install.RunSql("create table people(email text, name text);"
                   "insert into people values ('ann@example.com', 'Ann'), ('bob@example.com', 'Bob'),"
                   "('cy@example.com', 'Cy');");
    // The order by decides which subject is the first, and so the text recorded for the merge.
    const std::string query = "select email as Email, name as Name from people order by name";
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--recipients", "{Email}", "--copy-recipients",
                       "boss@example.com", "--subject", "Figures for {Name}", "--query", query,
                       "--merge-from-query", "1"})
                  .ExitCode,
              0);
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--recipients", "{Email}", "--subject", "Same for all",
                       "--query", query, "--merge-from-query", "1"})
                  .ExitCode,
              0);
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--recipients", "a@example.com;b@example.com",
                       "--one-per-recipient", "--subject", "Each"})
                  .ExitCode,
              0);
    const nlohmann::json all = HistoryJson();
    ASSERT_EQ(all.size(), 3u) << all.dump();
    // The subjects differ from row to row, so the entry shows the first one and how many there
    // were. The second merge has the same subject throughout and gets no such note.
    EXPECT_EQ(all[0].at("subject"), "Figures for Ann (the first of 3 subjects)");
    EXPECT_EQ(all[0].at("messages"), 3);
    EXPECT_EQ(all[0].at("recipients"), 6);
    EXPECT_EQ(all[1].at("subject"), "Same for all");
    EXPECT_EQ(all[1].at("messages"), 3);
    EXPECT_EQ(all[1].at("recipients"), 3);
    // Splitting by recipient counts messages as a merge does: two addresses, two messages.
    EXPECT_EQ(all[2].at("messages"), 2);
    EXPECT_NE(Pellora({"history"}).Out.find("6 recipients  3 messages  "), std::string::npos);
}

// A journal written before messages were counted gains the column; its
// entries say nothing of messages.
TEST_F(HistoryTest, AnOlderJournalIsUpgradedInPlace) {
    // The old table has to exist before the first run of the program, which would otherwise create
    // a journal that already has the column.
    const fs::path file = install.Home() / kHistoryFile;
    fs::create_directories(file.parent_path());
    // The sqlite3 program builds the table, since the program's own code would use today's
    // columns. The row is stamped with the current time so that the following send does not prune
    // it as too old.
    const ProgramRun made = RunProgramIn(
        {"/usr/bin/sqlite3", file.string(),
         "CREATE TABLE requests (time INTEGER NOT NULL, sql_server TEXT NOT NULL, calling_user TEXT NOT NULL, subject "
         "TEXT NOT NULL, recipients INTEGER NOT NULL, result TEXT NOT NULL, error_number INTEGER NOT NULL, "
         "message_bytes INTEGER NOT NULL, duration_ms INTEGER NOT NULL);"
         "INSERT INTO requests VALUES (" + std::to_string(Now()) + ", 'OLD', 'u', 'before', 1, 'sent', 0, 10, 5);"},
        fs::current_path(), output);
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    ASSERT_EQ(Pellora({"send", "--sql-server", kServer, "--recipients", "a@example.com", "--subject", "after"}).ExitCode,
              0);
    const nlohmann::json all = HistoryJson();
    ASSERT_EQ(all.size(), 2u) << all.dump();
    // Null keeps "not known" apart from a count of zero.
    EXPECT_TRUE(all[0].at("messages").is_null());
    EXPECT_EQ(all[1].at("messages"), 1);
}

TEST_F(HistoryTest, EntriesOlderThanHistoryDaysArePruned) {
    WriteAdmin("HistoryDays=7\r\n");
    // The limit is read from the settings just written and handed to the constructor, so
    // WriteAdmin has to come first.
    RequestHistory history(InstallFolder(install.Home()), HistoryDays(InstallFolder(install.Home())));
    const std::int64_t day = 86400;
    history.Append({Now() - 8 * day, "OLD", "u", "eight days", 1, kResultSent, 0, 10, 5});
    history.Append({Now() - 6 * day, "KEPT", "u", "six days", 1, kResultSent, 0, 10, 5});
    // Without a start time everything still stored is returned. At a limit of 7 days the entry of
    // 8 days ago is gone and the one of 6 days ago stays.
    const std::vector<HistoryEntry> left = history.Read(std::nullopt, false);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].SqlServer, "KEPT");
    // The six-day entry is still stored but older than the five days asked for, so this checks the
    // filter and not the pruning.
    EXPECT_EQ(history.Read(Now() - 5 * day, false).size(), 0u);
}

// The journal stays open from one request to the next: every line still
// lands, in whichever installation made the request, in a journal removed
// meanwhile, and under the HistoryDays of the moment.
TEST_F(HistoryTest, RecordingKeepsTheJournalOpenYetFollowsItsFileAndSettings) {
    const InstallFolder home(install.Home());
    RequestInstallation other;
    const InstallFolder otherHome(other.Home());
    const std::int64_t day = 86400;
    // Reads go through a new RequestHistory with the largest limit, so that reading does not
    // itself prune what HistoryDays=7 should remove. The count then depends on RecordQuietly
    // alone.
    auto entries = [](const InstallFolder& folder) {
        return RequestHistory(folder, kMaxHistoryDays).Read(std::nullopt, false);
    };

    RecordQuietly(home, {Now(), "ONE", "u", "s", 1, kResultSent, 0, 10, 5});
    RecordQuietly(home, {Now(), "TWO", "u", "s", 1, kResultSent, 0, 10, 5});
    // The other installation is written to right after the first. A journal kept open without
    // regard to the folder would give counts of 3 and 0 instead of 2 and 1.
    RecordQuietly(otherHome, {Now(), "ELSEWHERE", "u", "s", 1, kResultSent, 0, 10, 5});
    EXPECT_EQ(entries(home).size(), 2u);
    ASSERT_EQ(entries(otherHome).size(), 1u);
    EXPECT_EQ(entries(otherHome)[0].SqlServer, "ELSEWHERE");

    RecordQuietly(home, {Now() - 8 * day, "OLD", "u", "s", 1, kResultSent, 0, 10, 5});
    EXPECT_EQ(entries(home).size(), 3u);
    WriteAdmin("HistoryDays=7\r\n");
    RecordQuietly(home, {Now(), "THREE", "u", "s", 1, kResultSent, 0, 10, 5});
    // Still three, but not the same three: THREE came in and OLD went out. Four would mean the
    // limit from the first call was still in use.
    EXPECT_EQ(entries(home).size(), 3u) << "the old line outlived HistoryDays=7";

    // SQLite keeps recent writes in the -wal file and its index in -shm, so the journal is only
    // gone when all three are. Removing a file that does not exist is no error here.
    for (const char* part : {"", "-wal", "-shm"}) fs::remove(install.Home() / (std::string(kHistoryFile) + part));
    RecordQuietly(home, {Now(), "AFTER", "u", "s", 1, kResultSent, 0, 10, 5});
    const std::vector<HistoryEntry> after = entries(home);
    // On Linux a deleted file stays writable through an open handle. Writing on to it would lose
    // the line, so the journal has to be created again at its path.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].SqlServer, "AFTER");
}

// 50 requests with 3.5 MB subjects would add 175 MB: each text keeps its
// first kMaxHistoryText characters, cut between characters and marked.
TEST_F(HistoryTest, EveryTextIsCappedAtACharacter) {
    const std::string cut = kHistoryCutMarker;
    const std::string umlaut = "\xC3\xA4";
    auto times = [](const std::string& piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += piece;
        return text;
    };
    // The limit counts characters, not bytes: 1000 letters stay unmarked, 1001 are cut, and 1000
    // umlauts are kept although they take 2000 bytes. The four-byte emoji is the 1000th character
    // and must stay whole. A byte that is not valid UTF-8 counts as one character.
    const struct {
        std::string Text;
        std::string Stored;
    } cases[] = {
        {times("a", 1000), times("a", 1000)},
        {times("a", 1001), times("a", 1000) + cut},
        {times(umlaut, 1750000), times(umlaut, 1000) + cut},  // 3.5 MB
        {times("a", 999) + "\xF0\x9F\x98\x80" + "tail", times("a", 999) + "\xF0\x9F\x98\x80" + cut},
        {times("\xFF", 1200), times("\xFF", 1000) + cut},
    };
    RequestHistory history(InstallFolder(install.Home()), kMaxHistoryDays);
    // The same text goes into all four text fields, so a field without the cap shows up below.
    for (const auto& c : cases)
        history.Append({Now(), c.Text, c.Text, c.Text, 1, c.Text, 0, 10, 5});
    const std::vector<HistoryEntry> stored = history.Read(std::nullopt, false);
    ASSERT_EQ(stored.size(), std::size(cases));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].Subject, cases[i].Stored);
        EXPECT_EQ(stored[i].SqlServer, cases[i].Stored);
        EXPECT_EQ(stored[i].CallingUser, cases[i].Stored);
        EXPECT_EQ(stored[i].Result, cases[i].Stored);
    }
    // New rows may still sit in the -wal file, so both sizes count. SQLite normally deletes that
    // file when the last connection closes, so history must still be alive here. Uncut, the umlaut
    // case alone would store 4 x 3.5 MB = 14 MB.
    EXPECT_LT(fs::file_size(install.Home() / kHistoryFile) + fs::file_size(fs::path(install.Home() / kHistoryFile) += "-wal"),
              1024u * 1024u);
}

TEST_F(HistoryTest, HistoryDaysMustBeAWholeNumberOfDaysInRange) {
    // -1 marks a value that must be refused. Both ends of the range, 1 and 3650, are accepted and
    // their outer neighbours are not; the empty value leaves the setting out and gives the default
    // of 30.
    const std::pair<std::string, int> cases[] = {{"", 30}, {"1", 1}, {"3650", 3650},
                                                 {"0", -1}, {"3651", -1}, {"7 days", -1}, {"-3", -1}};
    for (const auto& [value, days] : cases) {
        SCOPED_TRACE(value);
        WriteAdmin(value.empty() ? "" : "HistoryDays=" + value + "\r\n");
        const InstallFolder home(install.Home());
        if (days > 0) {
            EXPECT_EQ(HistoryDays(home), days);
            continue;
        }
        try {
            HistoryDays(home);
            ADD_FAILURE() << "accepted";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorHistory);
            // The message repeats the value as written, so "7 days" is quoted whole and not as 7.
            EXPECT_NE(e.Description().find("Parameter HistoryDays is " + value), std::string::npos);
        }
    }
    // The history command says so instead of listing.
    const ProgramRun run = Pellora({"history"});
    // The settings still hold the last case of the loop, so the -3 expected below depends on the
    // order of the cases.
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("Error 50950: Parameter HistoryDays is -3"), std::string::npos) << run.Err;
}

TEST(ParseSinceTest, DatesTimesAndSpansBack) {
    // A fixed present makes the spans exact: 90m is 90 x 60 = 5400 seconds before it.
    const std::int64_t now = 1'000'000'000;
    EXPECT_EQ(ParseSince("90m", now), now - 5400);
    EXPECT_EQ(ParseSince("12h", now), now - 43200);
    EXPECT_EQ(ParseSince("7d", now), now - 604800);
    ASSERT_TRUE(ParseSince("2026-12-14", now).has_value());
    // Comparing two parsed times of the same day leaves the time zone out of the check: 18:30 is
    // 66600 seconds after the bare date, which therefore means midnight.
    EXPECT_EQ(*ParseSince("2026-12-14 18:30", now) - *ParseSince("2026-12-14", now), 18 * 3600 + 30 * 60);
    EXPECT_EQ(*ParseSince("2026-12-14 18:30:05", now) - *ParseSince("2026-12-14 18:30", now), 5);
    // These cover a unit without a number, an unknown unit, text before the number, and dates or
    // hours out of range, which are refused and not carried over into the next month or day.
    for (const char* bad : {"", "d", "7w", "x7d", "2026-13-45", "yesterday", "2026-12-14 25:00"})
        EXPECT_FALSE(ParseSince(bad, now).has_value()) << bad;
}

}  // namespace
}  // namespace pellora::test
