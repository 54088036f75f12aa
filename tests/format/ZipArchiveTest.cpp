/*
 * Checks the written archives by opening them with the command line tools unzip and 7z, both of
 * which must be installed. For each test the fixture writes two attachments into a temporary
 * install folder and makes a new request GUID; the archives are expected in the folder of that
 * GUID below Temp. A test calls ZipAttachments, which replaces the caller's list of paths, or
 * AddToZip for a single file. It then unpacks the archive beside the originals and compares the
 * contents.
 */
#include "server/format/ZipArchive.h"
#include "server/settings/Definitions.h"

#include "FormatTestSupport.h"
#include "common/Guid.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::CaughtError;

// The code stays -1 when the pipe cannot be opened or the command does not exit normally, so
// neither case can pass for success.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command (the real archive tools) and collects what it prints.
CommandResult RunTool(const std::string& command) {
    CommandResult result;
    struct PipeCloser {
        void operator()(FILE* pipe) const { ::pclose(pipe); }
    };
    // popen hands over standard output only; joining the error stream to it puts the tool's own
    // message into the text of a failed check.
    FILE* raw = ::popen((command + " 2>&1").c_str(), "r");
    if (!raw) return result;
    std::array<char, 4096> buffer{};
    // Reads until the stream ends, before the pipe is closed, so a tool with much to print is not
    // cut off in the middle.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), raw)) > 0;)
        result.output.append(buffer.data(), got);
    // pclose waits for the command and returns a wait status, not an exit code; the code may be
    // taken from it only after a normal exit.
    const int status = ::pclose(raw);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Keeps blanks in a path from splitting the shell argument. The path itself must hold no single
// quote.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// home_ is built from folder_, so their order of declaration matters here as well.
class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = folder_.Write("out/a.txt", "alpha text\r\n").string();
        b_ = folder_.Write("out/b.pdf", "%PDF-1.4 bravo").string();
    }
    fs::path Extracted(const std::string& name) const { return folder_.Path() / "x" / name; }
    // Extracts with 7z, which reads both AES and ZipCrypto entries.
    CommandResult SevenZipExtract(const fs::path& archive, const std::string& password) const {
        // The -y answers the tool's questions in advance, so it cannot stop and wait for input.
        // The password and the target folder must follow -p and -o without a blank.
        return RunTool("7z x -y -p'" + password + "' -o" + Quoted(folder_.Path() / "x") + " " + Quoted(archive));
    }

    test::TempFolder folder_;
    InstallFolder home_{folder_.Path()};
    std::string guid_ = GenerateGUID();
    std::string a_;
    std::string b_;
};

// With default settings each archive takes the base name of its attachment, and its path replaces
// that attachment's at the same place in the list.
TEST_F(ZipTest, EachAttachmentGetsItsOwnArchiveWithoutAName) {
    std::vector<std::string> attachments{a_, b_};
    ZipAttachments(home_, attachments, ZipSettings{}, guid_);
    const fs::path request = folder_.Path() / "Temp" / guid_;
    EXPECT_EQ(attachments, (std::vector<std::string>{(request / "a.zip").string(), (request / "b.zip").string()}));
    const CommandResult listing = RunTool("unzip -l " + Quoted(request / "a.zip"));
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_NE(listing.output.find(" a.txt"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("b.pdf"), std::string::npos) << listing.output;
    EXPECT_EQ(RunTool("unzip -o -d " + Quoted(folder_.Path() / "x") + " " + Quoted(request / "b.zip")).exitCode, 0);
    EXPECT_EQ(test::ReadFile(Extracted("b.pdf")), "%PDF-1.4 bravo");
}

// The list shrinks from two paths to one, so later steps see only the archive.
TEST_F(ZipTest, NamedArchiveTakesEveryAttachmentAndReplacesTheList) {
    std::vector<std::string> attachments{a_, b_};
    ZipSettings settings;
    settings.Name = "all";
    settings.Extension = "zip";
    ZipAttachments(home_, attachments, settings, guid_);
    const fs::path archive = folder_.Path() / "Temp" / guid_ / "all.zip";
    EXPECT_EQ(attachments, std::vector<std::string>{archive.string()});
    EXPECT_EQ(RunTool("unzip -o -d " + Quoted(folder_.Path() / "x") + " " + Quoted(archive)).exitCode, 0);
    EXPECT_EQ(test::ReadFile(Extracted("a.txt")), "alpha text\r\n");
    EXPECT_EQ(test::ReadFile(Extracted("b.pdf")), "%PDF-1.4 bravo");
}

// Both a.txt and a.csv lead to a.zip, and the second file is added to the archive the first one
// began. The list still has one entry per attachment, so the same path stands in it twice.
TEST_F(ZipTest, SameBaseNameLandsInOneArchiveListedTwice) {
    const std::string csv = folder_.Write("out/a.csv", "\"x\"").string();
    std::vector<std::string> attachments{a_, csv};
    ZipAttachments(home_, attachments, ZipSettings{}, guid_);
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0], attachments[1]);
    const CommandResult listing = RunTool("unzip -l " + Quoted(attachments[0]));
    EXPECT_NE(listing.output.find("a.txt"), std::string::npos);
    EXPECT_NE(listing.output.find("a.csv"), std::string::npos);
}

// The password holds a blank, so it reaches the tool whole only because of the quotes around it.
// The wrong password is tried first; the right one must then restore the exact text.
TEST_F(ZipTest, PasswordEncryptsWithAes256ByDefault) {
    const fs::path archive = AddToZip(home_, a_, "secret", "zip", "p4ss w0rd", guid_, ZipEncryption::Aes256);
    EXPECT_NE(RunTool("7z l -slt " + Quoted(archive)).output.find("Method = AES-256"), std::string::npos);
    EXPECT_NE(SevenZipExtract(archive, "wrong").exitCode, 0);
    const CommandResult extracted = SevenZipExtract(archive, "p4ss w0rd");
    EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
    EXPECT_EQ(test::ReadFile(Extracted("a.txt")), "alpha text\r\n");
}

TEST_F(ZipTest, ZipCryptoOpensWithTheClassicUnzipTool) {
    const fs::path archive = AddToZip(home_, b_, "legacy", "zip", "pw", guid_, ZipEncryption::ZipCrypto);
    EXPECT_NE(RunTool("7z l -slt " + Quoted(archive)).output.find("Method = ZipCrypto"), std::string::npos);
    // The failed attempt unpacks into y and the good one into x, so nothing left by the first can
    // satisfy the check of the content.
    EXPECT_NE(RunTool("unzip -o -P wrong -d " + Quoted(folder_.Path() / "y") + " " + Quoted(archive)).exitCode, 0);
    const CommandResult extracted = RunTool("unzip -o -P pw -d " + Quoted(folder_.Path() / "x") + " " + Quoted(archive));
    EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
    EXPECT_EQ(test::ReadFile(Extracted("b.pdf")), "%PDF-1.4 bravo");
}

TEST_F(ZipTest, SettingsComeFromTheDefinitionWithAes256AsDefault) {
    pugi::xml_document definition;
    definition.load_string(R"(<zip><file extension="7z" password="pw" name="all" encryption="ZipCrypto"/></zip>)");
    const ZipSettings settings = ReadZipSettings(definition);
    EXPECT_EQ(settings.Extension, "7z");
    EXPECT_EQ(settings.Password, "pw");
    EXPECT_EQ(settings.Name, "all");
    EXPECT_EQ(settings.Encryption, ZipEncryption::ZipCrypto);

    // Loading again replaces the earlier document, so the attributes of the first are gone and the
    // defaults show.
    definition.load_string(R"(<zip><file password="pw"/></zip>)");
    EXPECT_EQ(ReadZipSettings(definition).Encryption, ZipEncryption::Aes256);
    EXPECT_EQ(ReadZipSettings(definition).Extension, "zip");
    // Reads the definition in the install folder of the source tree, which the build has to supply
    // as a macro. Editing that file to set a password or another method makes this test fail.
    const InstallFolder shipped(std::string(PELLORA_SOURCE_DIR) + "/install");
    const ZipSettings installed = ReadZipSettings(GetDef(shipped, "", "ZIP"));
    EXPECT_EQ(installed.Encryption, ZipEncryption::Aes256);
    EXPECT_TRUE(installed.Password.empty());
    // An unknown method raises an error; it does not fall back to the default.
    definition.load_string(R"(<zip><file encryption="des"/></zip>)");
    EXPECT_EQ(CaughtError([&] { ReadZipSettings(definition); }).Number(), 50505);
}

// Only the last part of the base name is used, so the climbing path ends as escape.zip in the
// request folder. Where no usable file name is left, as with an empty base and extension, the call
// raises 50502.
TEST_F(ZipTest, ArchiveNamesStayInTheRequestFolder) {
    const fs::path archive = AddToZip(home_, a_, "../../escape", "zip", "", guid_, ZipEncryption::Aes256);
    EXPECT_EQ(archive, folder_.Path() / "Temp" / guid_ / "escape.zip");
    for (const auto& [base, extension] : {std::pair{"x", "/.."}, std::pair{"", ""}})
        EXPECT_EQ(CaughtError([&] { AddToZip(home_, a_, base, extension, "", guid_, ZipEncryption::Aes256); }).Number(),
                  50502)
            << base << "." << extension;
}

// Only a positive number and some text are asked for, not their exact values. The last check makes
// sure that the failed call leaves no archive under the expected name.
TEST_F(ZipTest, MissingFileRaisesTheZipErrorAndWritesNoArchive) {
    const PelloraError error = CaughtError(
        [&] { AddToZip(home_, (folder_.Path() / "nope.txt").string(), "n", "zip", "", guid_, ZipEncryption::Aes256); });
    EXPECT_GT(error.Number(), 0);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, AddToZip");
    EXPECT_FALSE(error.Description().empty());
    EXPECT_FALSE(fs::exists(folder_.Path() / "Temp" / guid_ / "n.zip"));
}

// Entries are known by file name alone, so a.txt from another folder collides with the first.
// After the refusal the archive must still open and hold the first content.
TEST_F(ZipTest, SameEntryTwiceInOneArchiveIsRefusedNotOverwritten) {
    AddToZip(home_, a_, "all", "zip", "", guid_, ZipEncryption::Aes256);
    const std::string other = folder_.Write("elsewhere/a.txt", "other").string();
    const PelloraError error = CaughtError([&] { AddToZip(home_, other, "all", "zip", "", guid_, ZipEncryption::Aes256); });
    EXPECT_EQ(error.Description(), "File already exists");
    EXPECT_EQ(RunTool("unzip -o -d " + Quoted(folder_.Path() / "x") + " " +
                  Quoted(folder_.Path() / "Temp" / guid_ / "all.zip")).exitCode, 0);
    EXPECT_EQ(test::ReadFile(Extracted("a.txt")), "alpha text\r\n");
}

}  // namespace
}  // namespace pellora
