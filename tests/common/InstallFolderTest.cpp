/*
 * Checks how names written in any case and with either slash are matched to the real spelling on
 * disk, and in what order the root folder is chosen. The first tests write real files to a
 * temporary folder and compare full paths; the last only changes an environment variable.
 */
#include "common/InstallFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellora {
namespace {

TEST(InstallFolderTest, MatchesNamesWithoutRegardToCase) {
    test::TempFolder folder;
    folder.Write("PdfDefinitions/Monthly.XML", "<a/>");
    const InstallFolder home(folder.Path());
    EXPECT_EQ(home.Locate("PDFDefinitions/monthly.xml"), folder.Path() / "PdfDefinitions/Monthly.XML");
    EXPECT_EQ(home.Locate("pdfdefinitions\\MONTHLY.xml"), folder.Path() / "PdfDefinitions/Monthly.XML");
    // A name that does not exist keeps its spelling below the part that does.
    EXPECT_EQ(home.Locate("PDFDEFINITIONS/New/File.xml"), folder.Path() / "PdfDefinitions/New/File.xml");
    // Find gives an empty result for a missing file, where Locate would still build a path.
    EXPECT_FALSE(home.Find("pdfdefinitions/other.xml"));
    // Parent elements throw instead of climbing out of the root.
    EXPECT_THROW(home.Locate("PDFDefinitions/../../etc/passwd"), std::invalid_argument);
}

TEST(InstallFolderTest, ExactSpellingWinsOverOtherCases) {
    test::TempFolder folder;
    folder.Write("a.xml", "1");
    folder.Write("A.xml", "2");
    EXPECT_EQ(InstallFolder(folder.Path()).Locate("A.xml"), folder.Path() / "A.xml");
}

TEST(InstallFolderTest, SplitsAtBothSeparators) {
    EXPECT_EQ(SplitPathElements("a\\b/c//./d\\"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(InstallFolderTest, HomeOptionThenEnvironmentThenProgramFolder) {
    ASSERT_EQ(setenv("PELLORA_HOME", "/from/env", 1), 0);
    EXPECT_EQ(InstallFolder::Resolve(std::string("/from/option")).Root(), "/from/option");
    EXPECT_EQ(InstallFolder::Resolve(std::nullopt).Root(), "/from/env");
    // The program folder is reached only once option and variable are both absent.
    ASSERT_EQ(unsetenv("PELLORA_HOME"), 0);
    EXPECT_EQ(InstallFolder::Resolve(std::nullopt).Root(), ExecutableFolder());
}

}  // namespace
}  // namespace pellora
