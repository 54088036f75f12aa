/*
 * Checks how INIFile loads one section of Pellora.ini at a time, and what it reports when the
 * settings file, a section or the key file is not acceptable. Each test has its own folder with a
 * key file in it, writes the settings text it needs and loads it through a new reader. Tables of
 * cases drive the SQL, mail and damaged-file checks along that same path. The later tests change
 * files between loads, because what was read is kept outside the readers, so there the order of
 * waiting, reading, editing and opening a scope matters.
 */
#include "common/Error.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "server/settings/INIFile.h"
#include "server/settings/SettingsFileCache.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <sys/stat.h>

namespace pellora {
namespace {

constexpr const char* kKey = "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";

class INIFileTest : public ::testing::Test {
protected:
    void SetUp() override { folder_.WritePrivate("Pellora.key", std::string(kKey) + "\n"); }

    void WriteSettings(const std::string& text) { folder_.Write("Pellora.ini", text); }

    INIFile Reader() const { return INIFile(InstallFolder(folder_.Path())); }

    // Runs `load` and returns the failure it raised.
    template <typename Load>
    PelloraError FailureOf(Load load) {
        // The reader is gone after the return, so a test that looks at the settings left by a
        // failed load needs its own try block.
        INIFile reader = Reader();
        try {
            load(reader);
        } catch (const PelloraError& e) {
            return e;
        }
        // ADD_FAILURE records the failure and goes on, while FAIL would return without a value,
        // which does not compile here. The error numbered 0 then lets the caller's own checks run.
        ADD_FAILURE() << "the load did not fail";
        return PelloraError(0, "", "");
    }

    test::TempFolder folder_;
};

TEST_F(INIFileTest, MissingSettingsFileFailsWith50001) {
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadSQLIni("ANY"); });
    EXPECT_EQ(e.Number(), 50001);
    EXPECT_EQ(e.Source(), "Pellora.EXE, INIFile, LoadIni");
    EXPECT_EQ(e.Description(), "INI file does not exist. Please check configuration settings for Pellora.");
}

TEST_F(INIFileTest, ReadsSectionWithCaseInsensitiveNameAndCaseSensitiveKeys) {
    WriteSettings(
        "[sql:Server1]\r\n"
        "ConnectionType=Trusted\r\n"
        "PrimaryMailServer=Main\r\n"
        "timeout=60\r\n"
        "ProhibitedTokens=drop,exec=x\r\n"
        "\r\n"
        "; a comment\r\n"
        "[SQL:Other]\r\n"
        "Timeout=5\r\n");
    INIFile reader = Reader();
    reader.LoadSQLIni("SERVER1");
    EXPECT_EQ(reader.GetSetting("Timeout"), "");  // "timeout" is another key
    EXPECT_EQ(reader.GetSetting("timeout"), "60");
    // The value itself contains an equals sign: the line is split at the first one and the rest
    // stays in the value.
    EXPECT_EQ(reader.GetSetting("ProhibitedTokens"), "drop,exec=x");
    EXPECT_EQ(reader.GetSetting("Missing"), "");
    // The blank line, the comment and the next section do not count. Two absent keys were looked
    // up before, so a lookup that inserted an empty entry would make this 6.
    EXPECT_EQ(reader.Settings().size(), 4u);
}

TEST_F(INIFileTest, ReadsLfFilesAndFirstOfDuplicateKeys) {
    WriteSettings("[MAIL:m]\nSendMethod=1\nLocalMailPickupFolder=/tmp/p\nConnectionTimeout=10\n"
                  "AuthenticationMethod=0\nSenderEmail=a@b.c\nSenderEmail=second@b.c\n");
    INIFile reader = Reader();
    reader.LoadMailIni("m");
    EXPECT_EQ(reader.GetSetting("SenderEmail"), "a@b.c");
    EXPECT_EQ(reader.GetSetting("LocalMailPickupFolder"), "/tmp/p");
}

TEST_F(INIFileTest, MissingSectionFailsWith50004NamingIt) {
    WriteSettings("[SQL:Known]\nConnectionType=Trusted\nPrimaryMailServer=M\n");
    // The missing section is not reported as such: it counts as empty, and a required parameter is
    // then found missing. ConnectionType is absent too, so PrimaryMailServer is checked before it.
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadSQLIni("Unknown"); });
    EXPECT_EQ(e.Number(), 50004);
    EXPECT_EQ(e.Source(), "Pellora.EXE, INIFile, LoadSQLIni");
    EXPECT_EQ(e.Description(),
              "Parameter PrimaryMailServer is required. Section SQL:Unknown. Please check configuration settings "
              "for Pellora.");
}

TEST_F(INIFileTest, LineWithoutEqualsFailsWith50002QuotingIt) {
    WriteSettings("[SQL:S]\nConnectionType=Trusted\nthis line is wrong\nPrimaryMailServer=M\n");
    INIFile reader = Reader();
    try {
        reader.LoadSQLIni("S");
        FAIL() << "no failure";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), 50002);
        EXPECT_EQ(e.Source(), "Pellora.EXE, INIFile, LoadIni");
        EXPECT_EQ(e.Description(),
                  "Could not load a parameter from string this line is wrong. Parameters are expected to be in the "
                  "form Name=Value. Section SQL:S. Please check configuration settings for Pellora.");
    }
    // A failed load keeps what it had read so far.
    EXPECT_EQ(reader.GetSetting("ConnectionType"), "Trusted");
}

// One row of the tables for both the SQL and the mail sections. With number 0 the load must
// succeed and the message is not looked at.
struct SectionCase {
    const char* name;
    const char* entries;
    int number;            // 0: loads
    const char* message;   // the description's start, or empty
};

class SqlSectionTest : public INIFileTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SqlSectionTest, Validates) {
    const SectionCase& c = GetParam();
    WriteSettings(std::string("[SQL:S]\n") + c.entries);
    if (c.number == 0) {
        INIFile reader = Reader();
        EXPECT_NO_THROW(reader.LoadSQLIni("S"));
        return;
    }
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadSQLIni("S"); });
    EXPECT_EQ(e.Number(), c.number);
    EXPECT_EQ(e.Source(), "Pellora.EXE, INIFile, LoadSQLIni");
    EXPECT_EQ(e.Description(), c.message);
}

// The rows also fix the order and strictness of the checks. Timeout may be empty, or a fraction
// after a space, but not a word. The row with Timeout=abc also has a wrong ConnectionType and no
// PrimaryMailServer, yet gets 50003, so the timeout is checked first. ConnectionType is matched by
// case: Sql loads, SQL gives 50005.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlSectionTest,
    ::testing::Values(
        SectionCase{"SqlAccepted", "ConnectionType=Sql\nSqlUsername=u\nPrimaryMailServer=M\n", 0, ""},
        SectionCase{"EmptyTimeoutAccepted", "Timeout=\nConnectionType=Trusted\nPrimaryMailServer=M\n", 0, ""},
        SectionCase{"DecimalTimeoutIsNumeric", "Timeout= 12.5\nConnectionType=Trusted\nPrimaryMailServer=M\n", 0, ""},
        SectionCase{"UpperCaseSqlRefused", "ConnectionType=SQL\nSqlUsername=u\nPrimaryMailServer=M\n", 50005,
                    "Parameter ConnectionType is required. Possible values are Trusted or SQL. Section SQL:S. "
                    "Please check configuration settings for Pellora."},
        SectionCase{"WordTimeoutRefusedFirst", "Timeout=abc\nConnectionType=x\n", 50003,
                    "Timeout setting needs to be a numeric value. Please check configuration settings for Pellora."},
        SectionCase{"SqlWithoutUser", "ConnectionType=Sql\nPrimaryMailServer=M\n", 50006,
                    "Username cannot be blank when using SQL connection type. Section SQL:S. Please check "
                    "configuration settings for Pellora."}),
    [](const auto& test) { return std::string(test.param.name); });

class MailSectionTest : public INIFileTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(MailSectionTest, Validates) {
    const SectionCase& c = GetParam();
    WriteSettings(std::string("[MAIL:Relay]\n") + c.entries);
    if (c.number == 0) {
        INIFile reader = Reader();
        EXPECT_NO_THROW(reader.LoadMailIni("Relay"));
        return;
    }
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadMailIni("Relay"); });
    EXPECT_EQ(e.Number(), c.number);
    EXPECT_EQ(e.Source(), "Pellora.EXE, INIFile, LoadMailIni");
    EXPECT_EQ(e.Description(), c.message);
}

// Rows that lack several parameters fix the order of the checks: SendMethod with the parameters it
// calls for, then ConnectionTimeout, then AuthenticationMethod. With SendMethod 2 the port comes
// before the name, so a row without either gets 50008. A missing ConnectionTimeout is refused,
// unlike the empty Timeout of an SQL section. Number 50012 stands for two failures, which only the
// text tells apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailSectionTest,
    ::testing::Values(
        SectionCase{"SmtpAccepted",
                    "SendMethod=2\nRemoteServerName=h\nRemoteServerPort=25\nConnectionTimeout=30\n"
                    "AuthenticationMethod=1\nUsername=u\n",
                    0, ""},
        SectionCase{"PickupWithoutFolder", "SendMethod=1\n", 50007,
                    "When using a local mail server (SendMethod = 1), you must specify a local pickup folder in the "
                    "LocalMailPickupFolder parameter. Section MAIL:Relay Possible values cdoSendUsingPickup (1) or "
                    "cdoSendUsingPort (2). Please check configuration settings of Pellora."},
        SectionCase{"PortCheckedBeforeName", "SendMethod=2\nRemoteServerPort=\n", 50008,
                    "When using a remote mail server (SendMethod = 2), you must specify a remote port number in the "
                    "RemoteServerPort parameter. Section MAIL:Relay. Please check configuration settings for "
                    "Pellora."},
        SectionCase{"NoServerName", "SendMethod=2\nRemoteServerPort=25\n", 50009,
                    "When using a remote mail server (SendMethod = 2), you must specify a remote server name in the "
                    "RemoteServerName parameter. Section MAIL:Relay. Please check configuration settings for "
                    "Pellora."},
        SectionCase{"UnknownSendMethod", "SendMethod=3\n", 50010,
                    "Parameter SendMethod is required. Possible value is 1 when using a local mail server or 2 when "
                    "using a remote mail server. Section MAIL:Relay. Please check configuration settings for "
                    "Pellora."},
        SectionCase{"EmptyTimeoutIsNotNumeric", "SendMethod=1\nLocalMailPickupFolder=/p\n", 50011,
                    "Parameter ConnectionTimeout is not a number. Section MAIL:Relay. Please check configuration "
                    "settings for Pellora."},
        SectionCase{"BasicWithoutUser", "SendMethod=1\nLocalMailPickupFolder=/p\nConnectionTimeout=5\nAuthenticationMethod=1\n",
                    50012,
                    "A username must be provided when using an SMTP server that requires authentication. Section "
                    "MAIL:Relay. Please check configuration settings for Pellora."},
        SectionCase{"EmptyAuthenticationMethod", "SendMethod=1\nLocalMailPickupFolder=/p\nConnectionTimeout=5\n", 50012,
                    "Unknown authentication method. Possible values are 0 for Anonymous, 1 for Basic, and 2 for "
                    "NTLM. Section MAIL:Relay. Please check configuration settings for Pellora."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(INIFileTest, PasswordsAreUnscrambledWithTheInstallationKey) {
    // Uses the key that SetUp wrote to the key file. The text has a character outside ASCII, which
    // takes several bytes in UTF-8 and must come back whole.
    const std::string scrambled = EncryptString("s3cr€t", kKey);
    WriteSettings("[ADMIN:Pellora]\nSchedulerPassword=" + scrambled + "\nOther=" + scrambled + "\n");
    INIFile reader = Reader();
    reader.LoadAdminIni();
    EXPECT_EQ(reader.GetSetting("SchedulerPassword"), "s3cr€t");
    EXPECT_EQ(reader.GetSetting("Other"), scrambled);  // only the password keys are scrambled
}

TEST_F(INIFileTest, PasswordWithoutKeyFileNamesTheFile) {
    std::filesystem::remove(folder_.Path() / "Pellora.key");
    WriteSettings("[ADMIN:Pellora]\nSchedulerPassword=AbCdE\n");
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
    EXPECT_EQ(e.Number(), 500112);
    EXPECT_EQ(e.Source(), "Pellora.EXE, Utilities, DecryptString");
    EXPECT_NE(e.Description().find("Pellora.key"), std::string::npos) << e.Description();
}

TEST_F(INIFileTest, MalformedKeyFileIsRefused) {
    folder_.WritePrivate("Pellora.key", "not a guid\n");
    WriteSettings("[ADMIN:Pellora]\nSchedulerPassword=AbCdE\n");
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
    EXPECT_EQ(e.Number(), 500112);
    EXPECT_NE(e.Description().find("does not hold a key"), std::string::npos) << e.Description();
}

TEST_F(INIFileTest, KeyFileThatOthersMayReadOrChangeIsRefusedWithTheFix) {
    const std::filesystem::path key = folder_.Path() / "Pellora.key";
    WriteSettings("[ADMIN:Pellora]\nSchedulerPassword=" + EncryptString("pw", kKey) + "\n");
    struct Case {
        mode_t Mode;
        const char* Text;
    };
    // The content of both files stays the same through the loop, so the mode alone decides. The
    // first five modes give the group or others some access and are refused; the last three give
    // them none and load.
    for (const Case c : {Case{0644, "0644"}, Case{0640, "0640"}, Case{0604, "0604"}, Case{0620, "0620"},
                         Case{0602, "0602"}, Case{0700, "0700"}, Case{0600, "0600"}, Case{0400, "0400"}}) {
        SCOPED_TRACE(c.Text);
        ASSERT_EQ(::chmod(key.c_str(), c.Mode), 0);
        // The mask 077 keeps the bits of the group and of others. 0640 leaves 040 and is refused;
        // 0700 leaves 0 and is accepted, so the owner's own bits do not count.
        if ((c.Mode & 077) == 0) {
            INIFile reader = Reader();
            reader.LoadAdminIni();
            EXPECT_EQ(reader.GetSetting("SchedulerPassword"), "pw");
            continue;
        }
        const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
        EXPECT_EQ(e.Number(), 500112);
        EXPECT_EQ(e.Description(), "The file " + key.string() +
                                       " holds a secret, yet users other than its owner may read or change it (mode " +
                                       c.Text + "). Make it readable by its owner only: chmod 600 " + key.string());
    }
}

// A long-running process keeps the files it read; an edit made after they
// settled must still be seen, however small.
TEST_F(INIFileTest, EditsOfKeptFilesAreSeen) {
    const std::filesystem::path key = folder_.Path() / "Pellora.key";
    const std::filesystem::path ini = folder_.Path() / "Pellora.ini";
    WriteSettings("[ADMIN:Pellora]\nDebug=false\nSchedulerPassword=" + EncryptString("pw", kKey) + "\n");
    // Waits until the files are older than the settled age. Edited sooner, they would not be in
    // the state this test is about.
    std::this_thread::sleep_for(kSettledFileAge * 2);
    for (int read = 0; read < 2; ++read) {
        INIFile reader = Reader();
        reader.LoadAdminIni();
        EXPECT_EQ(reader.GetSetting("Debug"), "false");
        EXPECT_EQ(reader.GetSetting("SchedulerPassword"), "pw");
    }
    // The section name is matched without regard to case, and the returned text does not depend on
    // the spelling asked for. A missing section gives an empty string, not an exception.
    EXPECT_EQ(ReadSettingsSection(ini, "admin:PELLORA"), ReadSettingsSection(ini, "ADMIN:Pellora"));
    EXPECT_EQ(ReadSettingsSection(ini, "SQL:Missing"), "");

    {
        // Opening for reading and writing keeps the content, where an output stream alone would
        // empty the file. The end of the block closes the stream, so the edit is written out
        // before the next load.
        std::fstream edit(ini, std::ios::in | std::ios::out | std::ios::binary);  // same inode, same size
        // The header line is 16 characters and "Debug=" is 6, so writing starts at offset 22, on
        // the f of false. Five letters replace five, and nothing after them moves.
        edit.seekp(static_cast<std::streamoff>(std::string("[ADMIN:Pellora]\nDebug=").size()));
        edit << "FALSE";
    }
    INIFile edited = Reader();
    edited.LoadAdminIni();
    EXPECT_EQ(edited.GetSetting("Debug"), "FALSE");

    // Only the mode changes here. A check of size and modification time alone would miss it, since
    // chmod touches neither.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
    EXPECT_EQ(e.Number(), 500112);
    EXPECT_NE(e.Description().find("chmod 600"), std::string::npos) << e.Description();
}

// A request checks each settings file once: inside one scope the kept copy is
// not checked again, so an edit waits for the next scope, which sees it; what
// the process itself stores is seen at once.
TEST_F(INIFileTest, AScopeChecksTheFilesOnceAndTheNextOneSeesAnEdit) {
    const std::filesystem::path ini = folder_.Path() / "Pellora.ini";
    WriteSettings("[ADMIN:Pellora]\nDebug=false\n[MAIL:Main]\nRemoteServerName=mail.example.com\n");
    std::this_thread::sleep_for(kSettledFileAge * 2);
    const auto debug = [&] {
        INIFile reader = Reader();
        reader.LoadAdminIni();
        return reader.GetSetting("Debug");
    };
    // The value must have five letters, like the false it replaces: a longer one would overwrite
    // the line's end, a shorter one leave old letters behind.
    const auto editDebug = [&](const char* value) {  // same inode, same size
        std::fstream edit(ini, std::ios::in | std::ios::out | std::ios::binary);
        edit.seekp(static_cast<std::streamoff>(std::string("[ADMIN:Pellora]\nDebug=").size()));
        edit << value;
    };
    {
        const SettingsCheckScope request;
        EXPECT_EQ(debug(), "false");
        editDebug("FALSE");
        EXPECT_EQ(debug(), "false");
        {
            const SettingsCheckScope nested;  // the outer scope holds
            EXPECT_EQ(debug(), "false");
        }
    }
    {
        // Opened only after the first scope has been destroyed; inside that one it would be
        // nested, and the edit would stay unseen.
        const SettingsCheckScope next;
        EXPECT_EQ(debug(), "FALSE");
        StoreSetting(InstallFolder(folder_.Path()), "ADMIN:Pellora", "Debug", "true");
        EXPECT_EQ(debug(), "true");
    }
    EXPECT_EQ(debug(), "true");

    // A file that goes away is still missed by the next scope.
    std::filesystem::remove(ini);
    const SettingsCheckScope afterRemoval;
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
    EXPECT_EQ(e.Number(), 50001);
}

TEST_F(INIFileTest, SectionIsReadUpToTheLimit) {
    std::string text = "[ADMIN:Pellora]\n";
    for (int i = 0; i < 2000; ++i) text += "Key" + std::to_string(i) + "=value\n";  // about 24000 characters
    WriteSettings(text);
    INIFile reader = Reader();
    reader.LoadAdminIni();
    // The section text is cut at 10000 characters. The lower bound shows that reading goes on
    // almost to the limit and does not stop much earlier.
    EXPECT_LE(reader.SectionText().size(), 10000u);
    EXPECT_GE(reader.SectionText().size(), 9990u);
    EXPECT_EQ(reader.GetSetting("Key0"), "value");
    // Key0 to Key99 take 1190 characters and each of the next entries 13, so Key700 ends near
    // character 9000, inside the limit. Key1999 lies far beyond it and is dropped without an
    // error.
    EXPECT_EQ(reader.GetSetting("Key700"), "value");
    EXPECT_EQ(reader.GetSetting("Key1999"), "");
}

struct BadFileCase {
    const char* name;
    std::string content;
    int number;
};

class BadSettingsFileTest : public INIFileTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadSettingsFileTest, GivesAClearErrorAndNoCrash) {
    WriteSettings(GetParam().content);
    const PelloraError e = FailureOf([](INIFile& r) { r.LoadAdminIni(); });
    EXPECT_EQ(e.Number(), GetParam().number);
    EXPECT_NE(e.Description().find("Please check configuration settings"), std::string::npos);
}

// The explicit length 27 keeps the NUL byte, at which the literal would otherwise end: 16 for the
// header line, 6 for "Debug=" and 5 for the value. The byte 0xff cannot occur in UTF-8. The 17 MiB
// file is refused as a whole with 50013, while the 10 MiB one passes that check and fails later,
// on its entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFileTest,
    ::testing::Values(BadFileCase{"NulByte", std::string("[ADMIN:Pellora]\nDebug=tr\0ue\n", 27), 50013},
                      BadFileCase{"InvalidUtf8", "[ADMIN:Pellora]\nDebug=\xff\xfe\n", 50013},
                      BadFileCase{"TooLarge", "[ADMIN:Pellora]\nX=" + std::string(17u << 20, 'a') + "\n", 50013},
                      // A 10 MB entry is cut at the section limit, so it lacks "=" and is quoted cut.
                      BadFileCase{"TenMegabyteLine", "[ADMIN:Pellora]\n" + std::string(10u << 20, 'a') + "\n", 50002}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pellora
