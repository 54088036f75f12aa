// "pellora send" as a user runs it: the real program, its options named after
// the request's arguments, the rows on standard output, failures on standard
// error with exit code 1, and JSON on request.
#include "RequestTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


// Runs the send command against a throwaway installation and checks what a caller can see: exit
// code, standard output, standard error and the mail left in the pickup folder. The fixture's Send
// puts the command word and the installation's home folder in front of each test's options, so the
// tests differ only in the options they pass. Plain output is compared as exact text, JSON after
// parsing. Mail stays in the pickup folder until TakePickedUp clears it, so a test that mails
// twice has to clear it in between.
extern char** environ;

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// GoogleTest builds a new fixture object for each test, so settings and mail of one test are not
// seen by another.
class SendCommandTest : public ::testing::Test {
protected:
    ProgramRun Send(std::vector<std::string> args, const fs::path& cwd = fs::current_path()) {
        // The command word must come first; --home then ties the run to this test's installation.
        // The list is taken by value, so it can be extended here.
        args.insert(args.begin(), {"send", "--home", install.Home().string()});
        return RunPellora(args, cwd, output);
    }

    RequestInstallation install;
    TempFolder output;
};

TEST_F(SendCommandTest, PrintsTheRowsAndExitsZero) {
    // The message has three lines, "a", an empty one and "b". The empty line is a row too and is
    // printed as a single space.
    const ProgramRun run = Send({"--sql-server", kServer, "--message", "a\r\n\r\nb", "--call-mode", "ResultSet"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "a\n \nb\n");

    const ProgramRun mailed = Send({"--sql-server", kServer, "--recipients", "to@example.com", "--subject", "Hi"});
    EXPECT_EQ(mailed.ExitCode, 0) << mailed.Err;
    EXPECT_EQ(mailed.Out, "Mail sent\n");
    // ASSERT, not EXPECT: the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(install.PickedUp().size(), 1u);
    EXPECT_EQ(install.PickedUp()[0].Header("Subject").value_or(""), "Hi");
    // Without this the merged mail below would be the second one in the folder, and its size check
    // would fail.
    install.TakePickedUp();

    const ProgramRun merged =
        Send({"--sql-server", kServer, "--recipients", "{Email}", "--subject", "Hi {Name}", "--query",
              "select 'ann@example.com' as Email, 'Ann' as Name", "--merge-from-query", "1",
              "--merge-from-query-definition", "defaultMergeFromQuery"});
    EXPECT_EQ(merged.ExitCode, 0) << merged.Err;
    ASSERT_EQ(install.PickedUp().size(), 1u);
    EXPECT_EQ(install.PickedUp()[0].Header("To").value_or(""), "ann@example.com");
    EXPECT_EQ(install.PickedUp()[0].Header("Subject").value_or(""), "Hi Ann");
}

TEST_F(SendCommandTest, FailurePrintsNumberDescriptionAndSource) {
    const ProgramRun run = Send({"--sql-server", "NOWHERE", "--recipients", "to@example.com"});
    EXPECT_EQ(run.ExitCode, 1);
    // Standard output stays empty on failure, so a caller reading rows from it cannot take error
    // text for a row.
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err,
              "Error 50004: Parameter PrimaryMailServer is required. Section SQL:NOWHERE. Please check configuration "
              "settings for Pellora.\nSource: Pellora.EXE, INIFile, LoadSQLIni, t:Load INI\n");
}

TEST_F(SendCommandTest, JsonCarriesRowsOrTheFailure) {
    // The call mode is in lower case here and in mixed case above; both spellings must work. The
    // message's closing line break starts a last, empty line, hence the second row " ".
    const ProgramRun run = Send({"--json", "--sql-server", kServer, "--message", "x\r\n", "--call-mode", "resultset"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(nlohmann::json::parse(run.Out), nlohmann::json({{"rows", {"x", " "}}}));

    const ProgramRun failed = Send({"--json", "--sql-server", kServer, "--merge-from-query", "1"});
    EXPECT_EQ(failed.ExitCode, 1);
    // With --json the failure is read from standard output, not standard error, while the exit
    // code is still 1. If the key is absent, at() throws and the test fails.
    const nlohmann::json error = nlohmann::json::parse(failed.Out).at("error");
    EXPECT_EQ(error.at("number"), 50610);
    EXPECT_EQ(error.at("source"), "Pellora.EXE, Message, SendMailMSSQL, t:Is Merge");
}

// The everyday request, a SQLite query mailed as HTML to the pickup folder,
// maps none of the clients loaded on first use, nor an XML or Unicode library
// for the plain-text alternative, nor a shared C++ runtime (the program holds
// its own); the loader's own record of what it opened says so.
TEST_F(SendCommandTest, APickupFolderRequestOnSqliteLoadsNoLibraryItDoesNotUse) {
    std::vector<std::string> command = {PELLORA_EXECUTABLE, "send", "--home", install.Home().string(), "--sql-server",
                                        kServer, "--recipients", "to@example.com", "--query", "select 1 as a",
                                        "--message-format", "HTML"};
    const ProgramRun run = RunProgramIn(command, fs::current_path(), output, {"LD_DEBUG=files"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    ASSERT_EQ(install.PickedUp().size(), 1u);
    ASSERT_NE(run.Err.find("file=libsqlite3.so.0"), std::string::npos) << "the loader wrote no record";
    for (const char* library : {"libcurl.so.4", "libodbc.so.2", "libpq.so.5", "libfreetype.so.6",
                                "libharfbuzz-subset.so.0", "libfontconfig.so.1", "libmicrohttpd.so.12",
                                "libgnutls.so.30", "libsystemd.so.0", "libxml2.so", "libicuuc.so", "libicudata.so",
                                "libstdc++.so", "libfmt.so", "libpugixml.so", "libuuid.so", "libcrypto.so",
                                "libzip.so"})
        EXPECT_EQ(run.Err.find(std::string("file=") + library), std::string::npos) << library;
}

TEST_F(SendCommandTest, RelativeAttachmentsAreTakenFromTheWorkingFolder) {
    const fs::path reports = install.Scratch().Path() / "reports";
    install.Scratch().Write("reports/list.csv", "x,y\r\n");
    install.WriteSettings(SqlSection("AllowedAttachmentFolders=" + reports.string() + "\r\n") + PickupSection());
    // The file is named without a folder and was written only to reports, so it is found only if
    // the name is resolved against the folder the program is started in.
    const ProgramRun run = Send({"--sql-server", kServer, "--recipients", "to@example.com", "--attachments", "list.csv"},
                         reports);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    ASSERT_EQ(AttachmentParts(mail[0]).size(), 1u);
    EXPECT_EQ(AttachmentParts(mail[0])[0]->FileName, "list.csv");
}

TEST_F(SendCommandTest, EveryArgumentHasItsOption) {
    const ProgramRun help = RunPellora({"send", "--help"}, fs::current_path(), output);
    EXPECT_EQ(help.ExitCode, 0);
    for (const char* option :
         {"--recipients", "--subject", "--message", "--sql-server", "--copy-recipients", "--blind-copy-recipients",
          "--reply-to", "--query", "--attachments", "--attach-results", "--no-output", "--no-header", "--width",
          "--separator", "--echo-error", "--db-use", "--set-user", "--timeout", "--from-address", "--message-format",
          "--attachment-format", "--stylesheet", "--call-mode", "--pdf-definition", "--xls-definition",
          "--doc-definition", "--one-per-recipient", "--zip-attachments", "--zip-definition", "--queue",
          "--queue-definition", "--calling-user", "--calling-db", "--spid", "--content-path",
          "--content-path-definition", "--merge-from-query", "--merge-from-query-definition", "--ansi-attachment",
          "--importance", "--email-when-empty", "--exception-mode", "--json", "--home"})
        EXPECT_NE(help.Out.find(std::string(option) + " "), std::string::npos) << option;

    // Typed options refuse what their argument cannot hold.
    const ProgramRun overflow = Send({"--sql-server", kServer, "--width", "70000"});
    // 70000 does not fit in 16 bits; cut down silently it would become 4464. Only a non-zero code
    // is asked for, not the 1 of a failed request.
    EXPECT_NE(overflow.ExitCode, 0);
    EXPECT_TRUE(install.PickedUp().empty());
}

}  // namespace
}  // namespace pellora::test
