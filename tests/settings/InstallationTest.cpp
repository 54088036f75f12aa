/*
 * Runs InitInstallFolder on real temporary folders and reads back the files, permission bits and
 * settings it leaves. The tests cover a fresh home, a run under umask 000, and further runs on a
 * folder that already holds an installation. They all take the source tree's install folder as the
 * template, and ModeOf supplies the permission bits they compare.
 */
#include "common/Guid.h"
#include "common/ScramblerKey.h"
#include "server/settings/INIFile.h"
#include "server/settings/Installation.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Masks off the file type that st_mode also carries, so a regular file gives 0600 here and not
// 0100600.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

const fs::path kTemplate = fs::path(PELLORA_SOURCE_DIR) / "install";

TEST(InstallationTest, InitMakesAFolderThatLoadsWithAPrivateKey) {
    test::TempFolder folder;
    const fs::path home = folder.Path() / "home";
    InitInstallFolder(home, kTemplate);

    for (const char* file : {"Pellora.ini", "Queue.xml", "pixel.gif", "HTMLStylesheets/default.css",
                             "PDFDefinitions/defaultPDF.xml", "XLSDefinitions/defaultXLS.xml",
                             "DOCDefinitions/defaultDOC.xml", "ZIPDefinitions/defaultZIP.xml",
                             "ContentPathDefinitions/defaultContentPath.xml",
                             "MergeFromQueryDefinitions/defaultMergeFromQuery.xml", "QUEUEDefinitions/defaultQUEUE.xml"})
        EXPECT_TRUE(fs::is_regular_file(home / file)) << file;
    EXPECT_EQ(ModeOf(home / "Pellora.ini"), 0600u);
    EXPECT_EQ(ModeOf(home / "Pellora.key"), 0600u);
    EXPECT_TRUE(IsGuidText(LoadScramblerKey(InstallFolder(home))));
    EXPECT_EQ(fs::file_size(home / "pixel.gif"), 43u);

    // Reading a setting back through INIFile shows that the new ini parses, not merely that it
    // exists.
    INIFile reader{InstallFolder(home)};
    reader.LoadAdminIni();
    EXPECT_EQ(reader.GetSetting("Debug"), "false");
}

// Modes are set, not left to the umask: under umask 000 the folders would
// otherwise be world-writable.
TEST(InstallationTest, InitSetsEveryModeWhateverTheUmask) {
    test::TempFolder folder;
    const fs::path home = folder.Path() / "srv" / "pellora";
    // The umask belongs to the whole process, so it is put back on the normal and on the throwing
    // path; otherwise later code in this process would create files under 000.
    const mode_t previous = ::umask(0);
    try {
        InitInstallFolder(home, kTemplate);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
    for (const fs::path& created : {home.parent_path(), home, home / "PDFDefinitions", home / "HTMLStylesheets"})
        EXPECT_EQ(ModeOf(created), 0750u) << created;
    EXPECT_EQ(ModeOf(home / "Pellora.key"), 0600u);
    EXPECT_EQ(ModeOf(home / "Pellora.ini"), 0600u);
    EXPECT_EQ(ModeOf(home / "HTMLStylesheets" / "default.css"), 0644u);
    EXPECT_EQ(ModeOf(folder.Path()), 0700u);  // an existing folder keeps its mode
}

TEST(InstallationTest, InitRefusesAFolderWithSettingsAndKeepsItsKey) {
    test::TempFolder folder;
    InitInstallFolder(folder.Path(), kTemplate);
    const std::string key = test::ReadFile(folder.Path() / "Pellora.key");
    // Debug=true differs from the false of a fresh install, so the comparison after the refusal
    // would notice an overwritten file.
    folder.Write("Pellora.ini", "[ADMIN:Pellora]\nDebug=true\n");
    EXPECT_THROW(InitInstallFolder(folder.Path(), kTemplate), std::runtime_error);
    EXPECT_EQ(test::ReadFile(folder.Path() / "Pellora.ini"), "[ADMIN:Pellora]\nDebug=true\n");

    // Without a settings file the run completes what is missing and keeps the key.
    fs::remove(folder.Path() / "Pellora.ini");
    // With pixel.gif gone too, the next run has something to restore, while Pellora.key stays to
    // be compared with its earlier content.
    fs::remove(folder.Path() / "pixel.gif");
    InitInstallFolder(folder.Path(), kTemplate);
    EXPECT_TRUE(fs::exists(folder.Path() / "pixel.gif"));
    EXPECT_EQ(test::ReadFile(folder.Path() / "Pellora.key"), key);
}

}  // namespace
}  // namespace pellora
