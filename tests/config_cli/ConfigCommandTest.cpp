/*
 * Runs the built pellora program as a child process on a fresh installation and judges it by its
 * exit code, its two output streams and the files it leaves behind. SetUp creates the installation
 * with the program's own init command, and Config puts the home folder and the config command in
 * front of a test's arguments before Pellora spawns the process and collects the result. What was
 * written is checked in two ways: byte for byte in the settings file, and through ServerReads,
 * which loads it with the server's own reader. The runs of one test share the files that stand in
 * for the standard streams, so they must follow one another.
 */
#include "server/settings/INIFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::ReadFile;
using test::TempFolder;

// An ExitCode of -1 means the program did not start or did not exit normally. A real exit status
// lies between 0 and 255, so the two cannot be confused.
struct ProgramRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// A section as a person writes it: comments between and after the entries.
constexpr const char* kHandWritten =
    "\n[SQL:Main]\n"
    "; How Pellora logs in.\n"
    "ConnectionType=Trusted\n"
    "Driver=sqlite\n"
    "; Seconds a query may run.\n"
    "Timeout=30\n"
    "PrimaryMailServer=Pickup\n"
    "; --- end of Main ---\n"
    "\n[MAIL:Pickup]\n"
    "; Files for the local mail service.\n"
    "SendMethod=1\n"
    "LocalMailPickupFolder=pickup\n"
    "ConnectionTimeout=30\n"
    "AuthenticationMethod=0\n"
    "SenderEmail=reports@example.com\n";

// GoogleTest builds a new fixture for each test, so each has a temporary folder and installation
// of its own. The members are public because the fault cases further down call them through a
// plain `const ConfigCommandTest&`, which protected access would not allow from a derived test
// class.
class ConfigCommandTest : public ::testing::Test {
public:
    // A fatal failure here makes GoogleTest skip the test body. The init command takes the home
    // folder as its own argument, so this goes through Pellora and not Config. The pickup folder
    // is the one that the hand-written MAIL section names.
    void SetUp() override {
        ASSERT_EQ(Pellora({"init", Home().string()}).ExitCode, 0);
        fs::create_directory(Home() / "pickup");
    }

    // One level below the temporary folder, which keeps the captured stream files out of the
    // installation under test.
    fs::path Home() const { return folder_.Path() / "home"; }
    fs::path Settings() const { return Home() / "Pellora.ini"; }
    // Adds no line break of its own, so `text` has to bring one if it needs it, as the
    // hand-written section does with its leading newline.
    void Append(const std::string& text) const {
        WriteSettings(ReadFile(Settings()) + text);
    }
    // Opening with "wb" empties the existing file and keeps its permission bits, so tests that
    // depend on the mode must set it themselves. Carriage returns in `text` are written as they
    // are. The ASSERT needs a function that returns void, and it leaves only this function, not
    // the calling test.
    void WriteSettings(const std::string& text) const {
        const std::string name = (Settings()).string();
        FILE* file = std::fopen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

    // Runs pellora with `args`, `input` on standard input.
    ProgramRun Pellora(std::vector<std::string> args, const std::string& input = "") const {
        // Owns the argument strings. The pointers collected below point into them, so this vector
        // must not change or go away before the spawn.
        std::vector<std::string> command = {PELLORA_EXECUTABLE};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : command) argv.push_back(arg.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        // Standard input is a file, so the child meets the end of input instead of waiting at a
        // terminal. With the default empty `input` the first read already finds nothing, and the
        // case of a missing secret depends on that.
        const fs::path in = folder_.Write("stdin.txt", input);
        const fs::path out = folder_.Path() / "stdout.txt";
        const fs::path err = folder_.Path() / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
        // Truncated on each run, so the output of a longer earlier run cannot show through. Files
        // also take output of any length, where a pipe that no one reads during the wait could
        // fill up and block the child.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // Reports failure by its return value and not through errno. The program is started by the
        // path in argv[0], without a search of PATH.
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ProgramRun run;
        // Returns the defaults: exit code -1 and no output.
        if (rc != 0) return run;
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so it is repeated in that
        // case only. The output files are read after it, when the child can write no more.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.Out = ReadFile(out);
        run.Err = ReadFile(err);
        return run;
    }
    // {"get", "SQL:Main", "Timeout"} becomes {"--home", <home>, "config", "get", "SQL:Main",
    // "Timeout"}.
    ProgramRun Config(std::vector<std::string> args, const std::string& input = "") const {
        args.insert(args.begin(), {"--home", Home().string(), "config"});
        return Pellora(std::move(args), input);
    }

    // Every entry of a section as the server's reader returns it.
    std::map<std::string, std::string> ServerReads(const std::string& prefix, const std::string& name) const {
        // A new reader for each call, so the values come from the file as it is now and not from
        // an earlier load.
        INIFile reader{InstallFolder(Home())};
        if (prefix == "SQL") reader.LoadSQLIni(name);
        if (prefix == "MAIL") reader.LoadMailIni(name);
        // An ADMIN lookup takes no section name, so `name` is ignored here and callers pass an
        // empty one.
        if (prefix == "ADMIN") reader.LoadAdminIni();
        std::map<std::string, std::string> values;
        // If the reader returns a key twice, the later value wins. The map drops the order, so
        // comparisons look at keys and values alone.
        for (const ConfigSetting& setting : reader.Settings()) values[setting.Key] = setting.Value;
        return values;
    }

    TempFolder folder_;
};

// A secret is named on the command line without a value, and its value comes from standard input,
// one line for each such key in the order of the arguments.
TEST_F(ConfigCommandTest, SetSectionsReadBackByTheServerValueForValueWithSecretsFromStandardInput) {
    // The password line holds a semicolon, an equals sign and a trailing space. All of them must
    // survive, and only the line end is taken off.
    const ProgramRun mail = Config({"set", "MAIL:Smtp", "SendMethod=2", "RemoteServerName=smtp.example.com",
                             "RemoteServerPort=587", "ConnectionTimeout=30", "AuthenticationMethod=1",
                             "Username=reports@example.com", "Password", "SenderEmail=reports@example.com"},
                            "mail pass; with = and spaces \n");
    ASSERT_EQ(mail.ExitCode, 0) << mail.Err;
    // Two secrets: the first line goes to SqlPassword, the second to ApiKey. The first line ends
    // in CR LF, and the expected value below has no carriage return.
    const ProgramRun sql = Config({"set", "SQL:Main", "ConnectionType=Sql", "SqlUsername=pellora", "SqlPassword",
                            "Driver=postgresql", "DataSource=db.example.com:5433", "Timeout=45",
                            "PrimaryMailServer=Smtp", "ApiKey", "Queues=Nightly,Weekly"},
                           "sql-Pa55\r\nkey-of-sixteen-chars-or-more\n");
    ASSERT_EQ(sql.ExitCode, 0) << sql.Err;
    // Keys the window does not show.
    const ProgramRun admin = Config({"set", "ADMIN:Pellora", "ApiPort=8625", "Scheduler=serve", "HistoryDays=90", "ApiKey"},
                             "admin-key-0123456789\n");
    ASSERT_EQ(admin.ExitCode, 0) << admin.Err;

    // Comparing whole maps also fails on an entry that nobody set, not just on a wrong or missing
    // value.
    const std::map<std::string, std::string> expectedMail = {
        {"SendMethod", "2"}, {"RemoteServerName", "smtp.example.com"}, {"RemoteServerPort", "587"},
        {"ConnectionTimeout", "30"}, {"AuthenticationMethod", "1"}, {"Username", "reports@example.com"},
        {"Password", "mail pass; with = and spaces "}, {"SenderEmail", "reports@example.com"}};
    EXPECT_EQ(ServerReads("MAIL", "Smtp"), expectedMail);
    const std::map<std::string, std::string> expectedSql = {
        {"ConnectionType", "Sql"}, {"SqlUsername", "pellora"}, {"SqlPassword", "sql-Pa55"},
        {"Driver", "postgresql"}, {"DataSource", "db.example.com:5433"}, {"Timeout", "45"},
        {"PrimaryMailServer", "Smtp"}, {"ApiKey", "key-of-sixteen-chars-or-more"}, {"Queues", "Nightly,Weekly"}};
    EXPECT_EQ(ServerReads("SQL", "Main"), expectedSql);
    // Looked up key by key, because the file made by init already has other entries in the ADMIN
    // section.
    const auto adminValues = ServerReads("ADMIN", "");
    EXPECT_EQ(adminValues.at("ApiPort"), "8625");
    EXPECT_EQ(adminValues.at("Scheduler"), "serve");
    EXPECT_EQ(adminValues.at("ApiKey"), "admin-key-0123456789");

    // No secret in the clear, in the file or in what the commands print.
    const std::string file = ReadFile(Settings());
    const ProgramRun show = Config({"show"});
    const ProgramRun json = Config({"show", "--json"});
    const ProgramRun get = Config({"get", "SQL:Main", "SqlPassword"});
    // The four texts are each searched for a piece of the four secrets. A piece is enough to show
    // a leak and does not depend on how the end of the value is written.
    for (const std::string* text : {&file, &show.Out, &json.Out, &get.Out})
        for (const char* secret : {"mail pass", "sql-Pa55", "key-of-sixteen", "admin-key"})
            EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in\n" << *text;
    // Asked for a secret, the command says only whether there is one.
    EXPECT_EQ(get.Out, "set\n");
    EXPECT_NE(show.Out.find("SqlPassword (secret): set\n"), std::string::npos) << show.Out;
    EXPECT_NE(show.Out.find("SchedulerPassword (secret): not set\n"), std::string::npos) << show.Out;
    EXPECT_EQ(Config({"get", "SQL:Main", "DataSource"}).Out, "db.example.com:5433\n");
    // The section is asked for in lower case and reported in the spelling the file has.
    const auto parsed = nlohmann::json::parse(Config({"get", "sql:main", "Timeout", "--json"}).Out);
    EXPECT_EQ(parsed.at("value"), "45");
    EXPECT_EQ(parsed.at("section"), "SQL:Main");

    struct stat info {};
    ASSERT_EQ(::stat(Settings().c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone. The file has
    // been rewritten by three set commands by now and must still be private to its owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Builds the expected file by making the same edits on the text by hand, then compares all of it,
// so a changed comment, blank line or line end anywhere fails the test.
TEST_F(ConfigCommandTest, SetAndDeleteKeepEveryCommentByteForByte) {
    // The shipped file with CR LF line ends, and a hand-written section.
    std::string original = ReadFile(Settings()) + kHandWritten;
    std::string crlf;
    // Turns each LF into CR LF and copies the other characters unchanged.
    for (char c : original) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteSettings(crlf);

    // SchedulerUsername already has an empty entry, while ApiPort has none. One command thus has
    // to change a line in place and add a new one.
    ASSERT_EQ(Config({"set", "ADMIN:Pellora", "SchedulerUsername=svc-pellora", "ApiPort=8625"}).ExitCode, 0);
    ASSERT_EQ(Config({"set", "SQL:Main", "Timeout=60", "Width=120"}).ExitCode, 0);
    ASSERT_EQ(Config({"delete", "SQL:Main", "Driver"}).ExitCode, 0);

    std::string expected = crlf;
    // Changes the first match only. Its ASSERT leaves the lambda and not the test, but the failure
    // is recorded all the same.
    auto replace = [&expected](const std::string& from, const std::string& to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // The password line is part of the match to fix where ApiPort must go: directly after the
    // section's last entry.
    replace("SchedulerUsername=\r\nSchedulerPassword=\r\n",
            "SchedulerUsername=svc-pellora\r\nSchedulerPassword=\r\nApiPort=8625\r\n");
    replace("Driver=sqlite\r\n", "");
    // Timeout changes where it stands, and Width follows PrimaryMailServer, the last entry. The
    // closing comment of the section therefore stays below the new line.
    replace("Timeout=30\r\nPrimaryMailServer=Pickup\r\n", "Timeout=60\r\nPrimaryMailServer=Pickup\r\nWidth=120\r\n");
    EXPECT_EQ(ReadFile(Settings()), expected);

    // The whole section goes; the rest stays as it was.
    ASSERT_EQ(Config({"delete", "MAIL:Pickup"}).ExitCode, 0);
    // The match starts at the line end of the blank line above the header. Adding 2 skips that CR
    // LF, so the block begins at the bracket and the blank line is expected to remain. It runs to
    // the end of the text because this section is the last one.
    const std::string mailBlock = expected.substr(expected.find("\r\n[MAIL:Pickup]") + 2);
    replace(mailBlock, "");
    EXPECT_EQ(ReadFile(Settings()), expected);
}

TEST_F(ConfigCommandTest, BadInputIsRefusedWithItsReasonAndWritesNothing) {
    Append(kHandWritten);
    fs::create_directories(Home() / "QUEUEDefinitions");
    // Creates Nightly.xml, so the refused queue change below has an existing file that it must
    // leave alone.
    ASSERT_EQ(Config({"set", "QUEUE:Nightly", "every=1"}).ExitCode, 0);
    struct Case {
        std::vector<std::string> args;
        const char* input;
        int exitCode;
        const char* error;
    };
    // Among these cases, exit code 2 goes with refused input, 4 with a section or entry that does
    // not exist, and 1 with a key that cannot be written. A bare ApiKey and a bare Timeout fail
    // differently: the first is a secret and is looked for on standard input, the second is just
    // an incomplete KEY=VALUE.
    const Case cases[] = {
        {{"set", "SQL:Main", "SqlPassword=on-the-command-line"}, "", 2, "never given on the command line"},
        {{"set", "ADMIN:Pellora", "ApiKey"}, "", 2, "No value for ApiKey on standard input"},
        {{"set", "SQL:Main", "Timeout"}, "", 2, "is not KEY=VALUE"},
        {{"set", "SQL:Main", "=30"}, "", 2, "names no key"},
        {{"set", "Other:Thing", "A=1"}, "", 2, "SQL:name, MAIL:name or QUEUE:name"},
        {{"set", "SQL:Main", "PrimaryMailServer="}, "", 2, "Primary mail server must be provided"},
        {{"set", "SQL:Main", "Bad Key =1"}, "", 1, "cannot be written"},
        {{"set", "QUEUE:Nightly", "queuebydefault=filter", "queuebydefaultservers=Main",
          "queuebydefaultfilter=Subject=(unclosed"},
         "", 2, "The filter pattern of Subject does not compile: missing closing parenthesis"},
        {{"get", "SQL:Nowhere", "Timeout"}, "", 4, "There is no section SQL:Nowhere"},
        {{"get", "SQL:Main", "Nothing"}, "", 4, "SQL:Main has no Nothing"},
        {{"delete", "MAIL:Nowhere"}, "", 4, "There is no section MAIL:Nowhere"},
        {{"test-mail", "Nowhere", "--to", "a@example.com"}, "", 4, "There is no section MAIL:Nowhere"},
    };
    // Both snapshots are taken after the setup above and compared after each case, so a stray
    // write is reported under the case that made it.
    const std::string before = ReadFile(Settings());
    const std::string queueBefore = ReadFile(Home() / "QUEUEDefinitions" / "Nightly.xml");
    for (const Case& c : cases) {
        // The delete case has only two arguments, hence the size check before the third is read.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const ProgramRun run = Config(c.args, c.input);
        EXPECT_EQ(run.ExitCode, c.exitCode);
        EXPECT_NE(run.Err.find(c.error), std::string::npos) << run.Err;
        EXPECT_EQ(ReadFile(Settings()), before);
        EXPECT_EQ(ReadFile(Home() / "QUEUEDefinitions" / "Nightly.xml"), queueBefore);
    }
    // With --json a failure is reported as JSON on standard output, carrying the exit code too.
    const auto json = nlohmann::json::parse(Config({"get", "SQL:Main", "Nothing", "--json"}).Out);
    EXPECT_EQ(json.at("exit_code"), 4);
}

TEST_F(ConfigCommandTest, CheckFindsEachKindOfFaultOfABrokenInstallation) {
    Append(kHandWritten);
    // The installation must pass before it is broken, or the faults found later could not be put
    // down to the cases. The second run, for the message, happens only if the first one fails.
    ASSERT_EQ(Config({"check"}).ExitCode, 0) << Config({"check"}).Out;
    // `where` and `problem` are parts of the expected texts, not the whole of them.
    struct Case {
        const char* name;
        std::function<void(const ConfigCommandTest&)> breakIt;
        const char* where;
        const char* problem;
    };
    // Returns an edit to be run later. It keeps the bare pointers, so pass string literals, which
    // live as long as the program. `from` must occur in the file: otherwise find gives npos and
    // replace throws. Its leading newline ties the match to the start of a line, so "\nTimeout=30"
    // cannot match inside ConnectionTimeout=30.
    auto replaceInSettings = [](const char* from, const char* to) {
        return [from, to](const ConfigCommandTest& t) {
            std::string text = ReadFile(t.Settings());
            text.replace(text.find(from), std::string(from).size(), to);
            t.WriteSettings(text);
        };
    };
    // `file` is relative to the home folder, and `mode` is written in octal.
    auto chmodOf = [](const char* file, mode_t mode) {
        return [file, mode](const ConfigCommandTest& t) { fs::permissions(t.Home() / file, fs::perms(mode)); };
    };
    const Case cases[] = {
        {"key readable by others", chmodOf("Pellora.key", 0644), "Pellora.key", "Pellora.key"},
        {"settings readable by others", chmodOf("Pellora.ini", 0640), "Pellora.ini", "mode 0640"},
        {"server refuses a section", replaceInSettings("\nTimeout=30", "\nTimeout=soon"), "SQL:Main", "error 50003"},
        {"inline comment", replaceInSettings("\nTimeout=30", "\nTimeout=30 ; seconds"), "SQL:Main", "error 50003"},
        {"validator", replaceInSettings("\nSenderEmail=reports@example.com", "\nSenderEmail="), "MAIL:Pickup",
         "Sender's email must be provided"},
        {"missing mail server", replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Gone"), "SQL:Main",
         "PrimaryMailServer names Gone"},
        {"outbox on SQLite", replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Pickup\nOutbox=1"),
         "SQL:Main", "Driver=sqlite cannot hold an outbox"},
        {"outbox through psqlODBC",
         replaceInSettings("\nDriver=sqlite", "\nDriver=PostgreSQL Unicode\nDataSource=db.example.com\nOutbox=1"),
         "SQL:Main", "Driver=PostgreSQL Unicode cannot hold an outbox"},
        {"outbox neither on nor off", replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Pickup\nOutbox=yes"),
         "SQL:Main", "Outbox must be 0 or 1"},
        {"outbox lease too short",
         replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Pickup\nOutboxLeaseSeconds=2"), "SQL:Main",
         "OutboxLeaseSeconds must be a whole number of at least 3, not \"2\""},
        {"outbox poll not a number",
         replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Pickup\nOutboxPollMilliseconds=50ms"),
         "SQL:Main", "OutboxPollMilliseconds must be a whole number of at least 1"},
        // A section the configuration cannot read stops nothing after it.
        {"unreadable section, then a fault elsewhere",
         [replaceInSettings](const ConfigCommandTest& t) {
             // Each edit reads the file anew, so the second builds on the first. The broken line
             // is in MAIL:Pickup, but the finding looked for is the one about SQL:Main.
             replaceInSettings("\nSenderEmail=reports@example.com", "\nSenderEmail=reports@example.com\nbroken line")(t);
             replaceInSettings("\nPrimaryMailServer=Pickup", "\nPrimaryMailServer=Gone")(t);
         },
         "SQL:Main", "PrimaryMailServer names Gone"},
        {"definition does not parse",
         [](const ConfigCommandTest& t) {
             std::FILE* f = std::fopen((t.Home() / "PDFDefinitions" / "bad.xml").c_str(), "w");
             std::fputs("<pdf>\n<page\n", f);
             std::fclose(f);
         },
         "bad.xml", "line 2"},
        {"filter does not compile",
         [](const ConfigCommandTest& t) {
             std::FILE* f = std::fopen((t.Home() / "QUEUEDefinitions" / "Nightly.xml").c_str(), "w");
             std::fputs("<queues><queue every=\"1\" frequency=\"daily\" occurstype=\"once\" occursonce=\"8:00 AM\" "
                        "queuebydefault=\"filter\" queuebydefaultservers=\"Main\" "
                        "queuebydefaultfilter=\"Subject=[a-\"/></queues>",
                        f);
             std::fclose(f);
         },
         "QUEUE:Nightly", "does not compile"},
        {"secret file readable by others",
         [](const ConfigCommandTest& t) {
             std::FILE* f = std::fopen((t.Home() / "account.json").c_str(), "w");
             std::fputs("{}", f);
             std::fclose(f);
             // Set explicitly, because the mode of a newly created file depends on the umask of
             // whoever runs the tests.
             fs::permissions(t.Home() / "account.json", fs::perms(0644));
             std::string text = ReadFile(t.Settings());
             // Added at the end of the file, so the key falls into the last section, MAIL:Pickup.
             t.WriteSettings(text + "OAuthServiceAccountFile=account.json\n");
         },
         "account.json", "mode 0644"},
    };
    const std::string good = ReadFile(Settings());
    // Undoes what an earlier case may have done, so each one starts with a single fault. The modes
    // are set apart from the text because rewriting a file does not change them, and removing a
    // file that is not there is no error. account.json is left in place: its case is the last, and
    // a case added after it would find the file there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(good);
        fs::permissions(Settings(), fs::perms(0600));
        fs::permissions(Home() / "Pellora.key", fs::perms(0600));
        fs::remove(Home() / "PDFDefinitions" / "bad.xml");
        fs::remove(Home() / "QUEUEDefinitions" / "Nightly.xml");
        c.breakIt(*this);
        const ProgramRun run = Config({"check", "--json"});
        // Exit code 3 says that faults were found. The findings are still printed as JSON on
        // standard output.
        EXPECT_EQ(run.ExitCode, 3) << run.Out << run.Err;
        const auto findings = nlohmann::json::parse(run.Out).at("findings");
        // Severity, place and problem must match within one finding. Further findings beside it
        // are allowed, since one fault can cause several.
        bool found = false;
        for (const auto& finding : findings)
            found = found || (finding.at("severity") == "error" &&
                              finding.at("where").get<std::string>().find(c.where) != std::string::npos &&
                              finding.at("problem").get<std::string>().find(c.problem) != std::string::npos);
        EXPECT_TRUE(found) << run.Out;
    }
}

// The outbox keys at values the daemon takes, on each kind of driver that can hold one.
TEST_F(ConfigCommandTest, CheckTakesTheOutboxKeysOfEachDriverThatCanServeOne) {
    Append(kHandWritten);
    const std::string good = ReadFile(Settings());
    // Starts from the same good text each time, so the drivers do not pile up in the file. The
    // poll value 1 and the lease value 3 are the smallest that the check accepts, as its messages
    // in the test above say.
    for (const char* driver : {"postgresql", "MariaDB Unicode", "ODBC Driver 18 for SQL Server"}) {
        SCOPED_TRACE(driver);
        std::string text = good;
        const std::string from = "\nDriver=sqlite";
        // The new text has no line end of its own, because the one after the replaced Driver line
        // is still there.
        text.replace(text.find(from), from.size(),
                     "\nDriver=" + std::string(driver) + "\nDataSource=db.example.com\nOutbox=1\n" +
                         "OutboxDatabase=sales\nOutboxPollMilliseconds=1\nOutboxLeaseSeconds=3");
        WriteSettings(text);
        const ProgramRun run = Config({"check"});
        EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    }
}

// The server is named once as plain Pickup and once as MAIL:Closed, so both forms are covered.
TEST_F(ConfigCommandTest, TestMailGoesThroughTheNamedServerAndSaysWhenItCannot) {
    Append(kHandWritten);
    const ProgramRun sent = Config({"test-mail", "Pickup", "--to", "dba@example.com"});
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    // A default-made directory_iterator marks the end. The folder was empty before the command, so
    // exactly one file means one message was delivered.
    std::vector<fs::path> files(fs::directory_iterator(Home() / "pickup"), fs::directory_iterator());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadFile(files[0]).find("dba@example.com"), std::string::npos);

    // No server listens on port 1 of the loopback address.
    ASSERT_EQ(Config({"set", "MAIL:Closed", "SendMethod=2", "RemoteServerName=127.0.0.1", "RemoteServerPort=1",
                      "ConnectionTimeout=5", "AuthenticationMethod=0", "SenderEmail=reports@example.com"})
                  .ExitCode,
              0);
    // The set command above stored this server without trying to reach it. The failure appears
    // only when a mail is sent, as exit code 1 with the reason on standard error.
    const ProgramRun failed = Config({"test-mail", "MAIL:Closed", "--to", "dba@example.com"});
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_NE(failed.Err.find("Test failed: error"), std::string::npos) << failed.Err;
}

}  // namespace
}  // namespace pellora
