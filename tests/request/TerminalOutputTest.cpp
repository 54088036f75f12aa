// What the commands print for a person never carries a caller's control
// characters to the terminal: a subject holding "ESC ] 0; ... BEL" would
// retitle it, a CSI would clear it. JSON output stays exact.
#include "RequestTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// A title sequence, a C1 CSI (U+009B) that clears the screen and a DEL; a
// recipient cannot hold the ";" of the title sequence, so it gets a CSI.
const std::string kHostile = "Sales \x1b]0;owned\x07 \xc2\x9b" "2J\x7f end";
const std::string kRecipient = "\"Ann \x1b[2J\x07\xc2\x9b" "2J\" <to@example.com>";
// What a queue can keep: C1 controls and DEL are XML 1.0 characters.
const std::string kQueuedRecipient = "\"Ann \xc2\x9b" "2J\x7f\" <to@example.com>";

bool HasControls(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || byte == 0xFF) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    }
    return false;
}

class TerminalOutputTest : public ::testing::Test {
protected:
    ProgramRun Pellora(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", install.Home().string()});
        return RunPellora(args, fs::current_path(), output);
    }

    RequestInstallation install;
    TempFolder output;
};

TEST_F(TerminalOutputTest, QueueListAndHistoryEscapeWhatTheyPrint) {
    // C0 controls cannot be queued (XML 1.0 cannot hold them), but the request is in the history.
    const ProgramRun refused = Pellora({"send", "--sql-server", kServer, "--recipients", kRecipient,
                                        "--subject", kHostile, "--queue", "nightly"});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Err.find("50410"), std::string::npos) << refused.Err;
    const ProgramRun queued = Pellora({"send", "--sql-server", kServer, "--recipients", kQueuedRecipient,
                                       "--subject", "Sales", "--queue", "nightly"});
    ASSERT_EQ(queued.ExitCode, 0) << queued.Err;

    const ProgramRun list = Pellora({"queue", "list"});
    EXPECT_EQ(list.ExitCode, 0) << list.Err;
    EXPECT_FALSE(HasControls(list.Out)) << list.Out;
    EXPECT_NE(list.Out.find("to \"Ann \\u009b2J\\x7f\" <to@example.com>"), std::string::npos) << list.Out;
    const ProgramRun listJson = Pellora({"queue", "list", "--json"});
    EXPECT_EQ(nlohmann::json::parse(listJson.Out).at("batches").at(0).at("tasks").at(0).at("recipient"),
              kQueuedRecipient);

    const ProgramRun history = Pellora({"history"});
    EXPECT_EQ(history.ExitCode, 0) << history.Err;
    EXPECT_FALSE(HasControls(history.Out)) << history.Out;
    EXPECT_NE(history.Out.find("\\u001b]0;owned\\u0007 \\u009b2J"), std::string::npos) << history.Out;
    const ProgramRun historyJson = Pellora({"history", "--json"});
    EXPECT_EQ(nlohmann::json::parse(historyJson.Out).at("requests").at(0).at("subject"), kHostile);
}

TEST_F(TerminalOutputTest, ErrorTextsEscapeControlsAndInvalidUtf8) {
    const ProgramRun run = Pellora({"send", "--sql-server", "X\x1b[2J\xff", "--recipients", "to@example.com"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_FALSE(HasControls(run.Err)) << run.Err;
    EXPECT_NE(run.Err.find("Section SQL:X\\x1b[2J\\xff."), std::string::npos) << run.Err;
    // The lines of the failure are still lines.
    EXPECT_NE(run.Err.find("\nSource: "), std::string::npos) << run.Err;
}

}  // namespace
}  // namespace pellora::test
