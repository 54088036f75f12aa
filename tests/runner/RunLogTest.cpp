// The queue runner's entries: their exact texts and event IDs, and the log
// file read back: one line per entry, private, rotated at its limit.
#include "runner/RunLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <sstream>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

// Checks the queue runner's entries first in memory, then as text that RunLog has written to a
// file in a temporary folder. Lines splits that file at line feeds, and Fields drops the time
// stamp so that type, event ID and text can be compared whenever the test runs. The tests further
// down hold the stamp to the real clock, using LocalSecond for the expected text, and hold the
// file to its size limit and its owner-only mode.
std::vector<std::string> Lines(const fs::path& file) {
    std::istringstream text(ReadFile(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// The fields after the time stamp: type, event ID, text.
std::string Fields(const std::string& line) { return line.substr(line.find('\t') + 1); }

TEST(RunLogTest, EachKindHasItsTextAndEventId) {
    const std::string id = "2005-03-14 08-30";
    // The empty first element matters: it accounts for one of the three \r\n pairs expected before
    // the first error line.
    const std::vector<std::string> failed = {"", "Error emailing to a@example.com", "Error emailing to b@example.com",
                                             "Queue processed with errors"};
    struct Case {
        RunLogEntry Entry;
        RunLogType Type;
        std::uint32_t EventId;
        std::string Text;
    } cases[] = {
        {OutcomeEntry(id, {"Queue processed"}), RunLogType::Information, 0x60000001,
         "Email queue ID 2005-03-14 08-30 has been processed."},
        {OutcomeEntry(id, failed), RunLogType::Warning, 0xA0000002,
         "Email queue ID 2005-03-14 08-30 has been processed with errors. \r\n\r\n\r\nError emailing to a@example.com"
         "\r\nError emailing to b@example.com\r\nQueue processed with errors"},
        {PelrunErrorEntry("Queue file does not have a batch with ID " + id, id), RunLogType::Error, 0xE0000003,
         "Pellora, Pelrun produced an error. Queue file does not have a batch with ID 2005-03-14 08-30 BatchID "
         "2005-03-14 08-30."},
        {PelrunErrorEntry("BatchID parameter not provided", ""), RunLogType::Error, 0xE0000003,
         "Pellora, Pelrun produced an error. BatchID parameter not provided"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.Entry.Type, c.Type) << c.Text;
        EXPECT_EQ(c.Entry.EventId, c.EventId) << c.Text;
        EXPECT_EQ(c.Entry.Text, c.Text);
    }
}

TEST(RunLogTest, LastResultLineDecidesTheOutcomeWhateverItsCase) {
    EXPECT_EQ(OutcomeOf({"Queue processed"}), RunLogType::Information);
    EXPECT_EQ(OutcomeOf({"", "Queue processed with ERRORS"}), RunLogType::Warning);
    // An error line earlier in the list does not count, since only the last line decides.
    EXPECT_EQ(OutcomeOf({"Error emailing to a@example.com", "Queue processed"}), RunLogType::Information);
    // With no result lines there is no last one to read, and the outcome is Information.
    EXPECT_EQ(OutcomeOf({}), RunLogType::Information);
}

TEST(RunLogTest, EntriesAreReadBackOneLineEachFromAPrivateFile) {
    TempFolder folder;
    const RunLog log = RunLog::Of(InstallFolder(folder.Path()));
    log.Write(ProcessedEntry("2005-03-14 08-30"));
    // This text holds line breaks and a backslash, the characters that need escaping to keep an
    // entry on one line.
    log.Write(ProcessedWithErrorsEntry("2005-03-14 08-30", {"", "Error emailing to a\\b", "Queue processed with errors"}));
    log.Write(PelrunErrorEntry("BatchID parameter not provided", ""));

    const fs::path file = folder.Path() / "Logs" / "pelrun.log";
    const std::vector<std::string> lines = Lines(file);
    // A raw line feed in the second entry would raise this count. It is an ASSERT because the
    // lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Fields(lines[0]), "Information\t0x60000001\tEmail queue ID 2005-03-14 08-30 has been processed.");
    // In the file a line break is the four characters \r\n spelled out, and a backslash is
    // doubled, so a\b reads a\\b and cannot be mistaken for an escape.
    EXPECT_EQ(Fields(lines[1]),
              "Warning\t0xA0000002\tEmail queue ID 2005-03-14 08-30 has been processed with errors. "
              "\\r\\n\\r\\n\\r\\nError emailing to a\\\\b\\r\\nQueue processed with errors");
    EXPECT_EQ(Fields(lines[2]), "Error\t0xE0000003\tPellora, Pelrun produced an error. BatchID parameter not provided");
    // Only the width of the stamp is checked here: the first tab must follow 19 characters.
    EXPECT_EQ(lines[0].find('\t'), std::string("2005-03-14 08:30:15").size()) << lines[0];

    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Formats in the process's time zone. strftime returns the length written, which becomes the
// string's length; 19 characters and the terminator fit the buffer.
std::string LocalSecond(std::time_t second) {
    std::tm local{};
    localtime_r(&second, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

// Just past a second the coarse clock can still show the one before: an entry
// written then must carry the second the real clock shows.
TEST(RunLogTest, TheTimeStampIsTheSecondOfTheRealClock) {
    TempFolder folder;
    const fs::path file = folder.Path() / "pelrun.log";
    const RunLog log(file);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The loop spins until the two clocks show different seconds, which can take about a
        // second per attempt.
        timespec real{}, coarse{};
        do {
            ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
            ::clock_gettime(CLOCK_REALTIME, &real);
        } while (real.tv_sec == coarse.tv_sec);
        log.Write(ProcessedEntry("1"));
        // Reading the coarse clock again shows whether it stayed on the old second during the
        // write; if it moved on, the attempt proves nothing and another follows.
        timespec after{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &after);
        // Only while the coarse clock still lags does the entry tell the clocks apart.
        if (after.tv_sec != coarse.tv_sec) continue;
        // Inconclusive attempts leave their lines in the same file, so only the last line belongs
        // to this one.
        EXPECT_EQ(Lines(file).back().substr(0, 19), LocalSecond(real.tv_sec));
        return;
    }
    GTEST_SKIP() << "the coarse clock never lagged through a whole write";
}

TEST(RunLogTest, FileThatWouldPassTheLimitIsRotatedFirst) {
    TempFolder folder;
    const fs::path file = folder.Path() / "pelrun.log";
    // These are 59 characters; the 19-character stamp, its tab and the line feed add 21, making 80
    // bytes a line. The limit is thus 170: two lines take 160, a third would need 240.
    const std::string line = "Information\t0x60000001\tEmail queue ID 1 has been processed.";
    // Room for two lines of this length (with time stamps) but not three.
    const RunLog log(file, 2 * (line.size() + 21) + 10);
    // Entries 1 and 2 fill the file, 3 rotates them out, and 5 rotates out 3 and 4, which replace
    // 1 and 2 in the .1 file.
    for (const char* id : {"1", "2", "3", "4", "5"}) log.Write(ProcessedEntry(id));

    // The += appends to the file name of a temporary copy, giving pelrun.log.1; /= would name a
    // file inside a folder.
    const std::vector<std::string> current = Lines(file), previous = Lines(fs::path(file) += ".1");
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_NE(previous[0].find("queue ID 3 "), std::string::npos);
    EXPECT_NE(previous[1].find("queue ID 4 "), std::string::npos);
    EXPECT_NE(current[0].find("queue ID 5 "), std::string::npos);
    EXPECT_LE(fs::file_size(file), 2 * (line.size() + 21) + 10);
    // The current file was started anew by the rotation, so its mode is checked again.
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(RunLogTest, ExistingFileReadableByOthersIsMadePrivate) {
    TempFolder folder;
    const fs::path file = folder.Write("Logs/pelrun.log", "");
    // This replaces the whole mode, giving 0604 whatever the umask was, so the 0600 expected below
    // can only come from the log.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    RunLog::Of(InstallFolder(folder.Path())).Write(ProcessedEntry("1"));
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pellora::test
