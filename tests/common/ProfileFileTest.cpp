/*
 * Checks that a settings file can be edited section by section without disturbing the rest, and
 * how sections are read back. Edits change the loaded object and reach the disk with Save, so the
 * first test loads the file again before reading. A section is returned as one string, its entries
 * parted by zero bytes.
 */
#include "common/ProfileFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pellora {
namespace {

TEST(ProfileFileTest, ReplacesOneSectionInPlaceKeepingTheRest) {
    test::TempFolder folder;
    const auto path = folder.Write("Pellora.ini",
                                   "; head\r\n[SQL:A]\r\nTimeout=1\r\n\r\n[mail:M]\r\nSendMethod=1\r\n\r\n"
                                   "[SQL:B]\r\nTimeout=2\r\n[MAIL:m]\r\nDuplicate=1\r\n");
    ProfileFile file = ProfileFile::Load(path);
    // Section names match in any case: [mail:M] is replaced where it stands and takes the new
    // spelling, and the later duplicate [MAIL:m] goes away.
    file.ReplaceSection("MAIL:M", {"SendMethod=2", "RemoteServerName=h"});
    file.ReplaceSection("SQL:New", {"ConnectionType=Trusted"});
    file.RemoveSection("sql:a");
    file.Save(path);

    EXPECT_EQ(test::ReadFile(path),
              "; head\r\n[MAIL:M]\r\nSendMethod=2\r\nRemoteServerName=h\r\n\r\n[SQL:B]\r\nTimeout=2\r\n\r\n"
              "[SQL:New]\r\nConnectionType=Trusted\r\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The length keeps the embedded zero byte: 12 + 1 + 18 = 31.
    EXPECT_EQ(ProfileFile::Load(path).ReadSection("mail:m"), std::string("SendMethod=2\0RemoteServerName=h", 31));
}

TEST(ProfileFileTest, ReadsEntriesTrimmedAndSkipsCommentsAndBlankLines) {
    test::TempFolder folder;
    const auto path = folder.Write("x.ini", "[S]\n  Key = a value \n; note\n\n\tOther=\n[T]\nX=1");
    const ProfileFile file = ProfileFile::Load(path);
    EXPECT_EQ(file.ReadSection("s"), std::string("Key=a value\0Other=", 18));
    EXPECT_EQ(file.ReadSection("T"), "X=1");
    EXPECT_EQ(file.ReadSection("U"), "");
    EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"S", "T"}));
}

TEST(ProfileFileTest, SectionCutNeverSplitsACharacter) {
    test::TempFolder folder;
    std::string value;
    for (int i = 0; i < 6000; ++i) value += "é";  // two bytes each
    const auto path = folder.Write("x.ini", "[S]\nA=" + value + "\n");
    const std::string section = ProfileFile::Load(path).ReadSection("S");
    EXPECT_LE(section.size(), kSectionLimit);
    // Without the two bytes of "A=", an odd remainder would mean half a character.
    EXPECT_EQ((section.size() - 2) % 2, 0u);
}

}  // namespace
}  // namespace pellora
