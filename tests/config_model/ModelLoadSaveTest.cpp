/*
 * Puts settings text and queue definitions into the fixture's folder, opens them through the
 * configuration model and checks what it holds, what Save writes and what is refused. Most tests
 * follow one path: WriteSettings and WriteQueue prepare the folder, Loaded opens an Ini on it,
 * sections are changed through Section, Save runs, and SettingsText is compared with the expected
 * bytes. Files have to be written before Loaded is called, because the model is filled at that
 * moment. One test also reads the saved file through the server's INIFile, so that writer and
 * reader are held to the same format.
 */
#include "ModelFixture.h"

#include "common/Scrambler.h"
#include "config/model/ModelErrors.h"
#include "server/settings/Definitions.h"
#include "server/settings/INIFile.h"
#include "support/CaughtError.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

namespace pellora::config {
namespace {

using pellora::test::CaughtError;

class ModelLoadSaveTest : public test::ModelFixture, public ::testing::Test {};

// Keeps the order in which the model walks its sections, so comparing the result with a list
// checks order as well as names.
std::vector<std::string> NamesOf(const Ini& ini) {
    std::vector<std::string> names;
    for (const auto& section : ini) names.push_back(section->SectionName());
    return names;
}

TEST_F(ModelLoadSaveTest, BlankFilesHoldOnlyTheAdminSectionAndNoQueues) {
    WriteQueue("Daily.xml");
    // The last text is built with an explicit length of 3: without it the string would end at the
    // NUL and repeat the empty case.
    for (const std::string& text : {std::string(), std::string("\r\n\r\n  \n"), std::string("\0\r\n", 3)}) {
        WriteSettings(text);
        const auto ini = Loaded();
        EXPECT_EQ(NamesOf(*ini), std::vector<std::string>{"ADMIN:Pellora"}) << "file: " << text.size() << " bytes";
        EXPECT_EQ(ini->GetSection("ADMIN:Pellora")->Type(), SectionType::Admin);
        EXPECT_EQ(ini->GetSection("ADMIN:Pellora")->Count(), 0u);
        // Ini::Count leaves the administration section out, so it is 0 although NamesOf finds one
        // name. Daily.xml lies in the folder, yet a blank settings file brings in no queue.
        EXPECT_EQ(ini->Count(), 0u);
    }
}

TEST_F(ModelLoadSaveTest, MissingFileIsCreatedOwnerOnly) {
    // No settings are written first, so opening the model is what creates the file that is
    // examined below.
    const auto ini = Loaded();
    EXPECT_EQ(NamesOf(*ini), std::vector<std::string>{"ADMIN:Pellora"});
    struct stat info {};
    ASSERT_EQ(::stat((folder_.Path() / "Pellora.ini").c_str(), &info), 0);
    // st_mode also carries the file type; the mask leaves the permission bits, which must allow
    // the owner alone to read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// One section or queue that cannot be read is named with its file, line and
// reason; everything else opens, and nothing is saved over what was left out.
TEST_F(ModelLoadSaveTest, AnUnreadableSectionIsNamedAndTheRestLoads) {
    struct Case {
        std::string broken;  // between [MAIL:good] and [SQL:good]
        std::string section;
        std::size_t line;
        // Compared as a prefix of the real reason, so a case may give just the error number where
        // the rest of the wording does not matter.
        std::string reason;
    };
    const Case cases[] = {
        {"[SQL:a:b]\nTimeout=1\n", "SQL:a:b", 3,
         "Could not read section name: SQL:a:b. The expected format is SQL:name or MAIL:name"},
        {"[Plain]\nx=1\n", "Plain", 3, "Could not read section name: Plain. The expected format is SQL:name or MAIL:name"},
        {"[MAIL:m]\nSendMethod=1\n\nbroken line\n", "MAIL:m", 6,
         "error 50110: Could not load a parameter from string broken line. Parameters are expected to be in the form "
         "Name=Value. Section MAIL:m. Please check configuration settings for Pellora."},
        {"[MAIL:m]\nPassword=not scrambled\n", "MAIL:m", 4, "error 500112: "},
        {"[ADMIN:Pellora]\nrubbish\n", "ADMIN:Pellora", 4, "error 50110: "},
    };
    const std::string good = "[MAIL:good]\nSenderEmail=a@example.test\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        // A good section on either side shows that reading goes on after the failure and keeps
        // what came before it.
        const std::string text = good + c.broken + "[SQL:good]\nPrimaryMailServer=good\n";
        WriteSettings(text);
        const auto ini = Loaded();
        ASSERT_EQ(ini->LoadFailures().size(), 1u);
        const LoadFailure& failure = ini->LoadFailures()[0];
        EXPECT_EQ(failure.file, folder_.Path() / "Pellora.ini");
        EXPECT_EQ(failure.section, c.section);
        EXPECT_EQ(failure.line, c.line);
        EXPECT_EQ(failure.reason.substr(0, c.reason.size()), c.reason);
        EXPECT_EQ(failure.Text(), (folder_.Path() / "Pellora.ini").string() + ", line " + std::to_string(c.line) +
                                      ": " + c.section + ": " + failure.reason);
        EXPECT_EQ(ini->GetSection("MAIL:good")->GetValue("SenderEmail"), "a@example.test");
        EXPECT_EQ(ini->GetSection("SQL:good")->GetValue("PrimaryMailServer"), "good");
        EXPECT_TRUE(ini->WasUnreadable(c.section));
        // A section of that name made anew is not saved over the unreadable one.
        Section& again = ini->GetSection(c.section) ? *ini->GetSection(c.section) : ini->Add(c.section, SectionType::Mail);
        again.SetValue("SenderEmail", "b@example.test");
        // A sound section is changed as well: Save throws all the same, so one unreadable section
        // that would be overwritten is enough to stop it.
        ini->GetSection("MAIL:good")->SetValue("SenderEmail", "c@example.test");
        EXPECT_THROW(ini->Save(), PelloraError);
        // The broken text must still be in the file exactly as it was, since it is the only copy
        // of what the model could not read.
        EXPECT_NE(SettingsText().find(c.broken), std::string::npos);
    }
}

TEST_F(ModelLoadSaveTest, AQueueDefinitionThatDoesNotParseIsNamedAndTheRestLoads) {
    WriteSettings("[MAIL:good]\nSenderEmail=a@example.test\n");
    WriteQueue("Daily.xml");
    WriteQueue("Broken.xml", "<?xml version=\"1.0\"?>\n<queue\n  title=\"x\n");
    const auto ini = Loaded();
    ASSERT_EQ(ini->LoadFailures().size(), 1u);
    const LoadFailure& failure = ini->LoadFailures()[0];
    EXPECT_EQ(failure.file, folder_.Path() / "QUEUEDefinitions" / "Broken.xml");
    // The failure carries a QUEUE: prefix, while the model itself knows queues by their bare name,
    // as the lookups below show.
    EXPECT_EQ(failure.section, "QUEUE:Broken");
    EXPECT_EQ(failure.line, 3u);
    EXPECT_FALSE(failure.reason.empty());
    EXPECT_EQ(ini->GetSection("Broken"), nullptr);
    EXPECT_NE(ini->GetSection("Daily"), nullptr);
    EXPECT_NE(ini->GetSection("MAIL:good"), nullptr);
}

// A file that cannot be read at all opens nothing, and says which and why.
TEST_F(ModelLoadSaveTest, AnUnreadableSettingsFileNamesItselfAndWhy) {
    const std::string path = (folder_.Path() / "Pellora.ini").string();
    struct Case {
        std::string file;
        std::string description;
    };
    // The first file has an entry before any section header, so there is no section to blame. The
    // second holds the byte FF, which never occurs in UTF-8, and fails as a whole although its
    // header is sound.
    const Case cases[] = {
        {"x=1\n; no section at all\n", "Could not load the settings file " + path + ": it holds entries but no [section] line."},
        {"[MAIL:m]\nSenderEmail=\xff\n", "Could not load the settings file " + path + ": "},
    };
    for (const Case& c : cases) {
        WriteSettings(c.file);
        // The Ini is built here and not through Loaded, so that Load alone runs inside CaughtError
        // and its exception can be examined.
        Ini ini(Home());
        const PelloraError e = CaughtError([&] { ini.Load("Pellora.ini"); });
        EXPECT_EQ(e.Number(), kErrorIniNotLoaded) << c.file;
        EXPECT_EQ(e.Source(), "PelloraConfig.exe, Ini, Load") << c.file;
        EXPECT_EQ(e.Description().substr(0, c.description.size()), c.description) << c.file;
        EXPECT_GT(e.Description().size(), c.description.size() - 1) << c.file;
    }
}

TEST_F(ModelLoadSaveTest, LoadReadsTypesValuesPasswordsAndQueues) {
    // The password is stored scrambled and must come back plain. The second equals sign in
    // ProhibitedTokens belongs to the value: a name ends at the first one.
    WriteSettings("[MAIL:m]\nPassword=" + EncryptString("p=w", test::kKey) +
                  "\n[SQL:s]\nProhibitedTokens=drop,exec=x\n[Odd:x]\nk=v\n");
    WriteQueue("Daily.xml");
    // The extension counts in capitals too. The default definition and the text file written next
    // must not turn up as queues.
    WriteQueue("Weekly.XML");
    WriteQueue("defaultQUEUE.xml");
    WriteQueue("notes.txt", "not a queue");
    const auto ini = Loaded();
    // Sections come in file order, then the administration section because this file has none,
    // then the queues.
    EXPECT_EQ(NamesOf(*ini), (std::vector<std::string>{"MAIL:m", "SQL:s", "Odd:x", "ADMIN:Pellora", "Daily", "Weekly"}));
    EXPECT_EQ(ini->GetSection("MAIL:m")->GetValue("Password"), "p=w");
    EXPECT_EQ(ini->GetSection("SQL:s")->GetValue("ProhibitedTokens"), "drop,exec=x");
    EXPECT_EQ(ini->GetSection("Odd:x")->Type(), SectionType::Sql);  // an unknown prefix keeps the type before it
    const Section& daily = *ini->GetSection("Daily");
    EXPECT_EQ(daily.Type(), SectionType::Queue);
    EXPECT_TRUE(daily.IsOriginal());
    EXPECT_EQ(daily.GetValue("occursonce"), "8:00 AM");
    EXPECT_EQ(daily.Item(1).Name, "title");
    // Six names are listed above; the administration section is not counted, which leaves five.
    EXPECT_EQ(ini->Count(), 5u);
    EXPECT_EQ(ini->NumOfSections(SectionType::Queue), 2u);
    // Supplying the absent administration section while loading does not count as a change.
    EXPECT_FALSE(ini->HasChanges());
}

TEST_F(ModelLoadSaveTest, ChangingBackAndRollingBackLeaveNoChanges) {
    WriteSettings("[SQL:s]\nTimeout=30\n");
    const auto ini = Loaded();
    Section& sql = *ini->GetSection("SQL:s");
    sql.SetValue("Timeout", "60");
    EXPECT_TRUE(sql.HasChanges());
    // Changes are judged against the loaded value, not by whether a value was set: 30 to 60 and
    // back to 30 leaves nothing to save.
    sql.SetValue("Timeout", "30");
    EXPECT_FALSE(ini->HasChanges());

    sql.SetValue("Timeout", "timeout");
    sql.SetValue("Width", "80");  // added since loading
    sql.RollBack();
    EXPECT_EQ(sql.GetValue("Timeout"), "30");
    EXPECT_EQ(sql.GetValue("Width"), "");
    // RollBack empties a setting added since loading but leaves it in the section, so callers
    // still get a setting and not null. An empty one like this does not make the section count as
    // changed.
    ASSERT_NE(sql.GetSetting("Width"), nullptr);
    EXPECT_FALSE(sql.HasChanges());
}

TEST_F(ModelLoadSaveTest, DeletedNameIsMovedAsideAndANewSectionTakesIt) {
    WriteSettings("[SQL:s]\nTimeout=30\nPrimaryMailServer=old\n[MAIL:m]\nSendMethod=1\n");
    const auto ini = Loaded();
    // From here on a lookup by name finds nothing, which frees the name for the Add below even
    // though the old section is still in the file.
    ini->Delete("SQL:s");
    const Section* deleted = ini->GetSection("SQL:s");
    EXPECT_EQ(deleted, nullptr);
    Section& fresh = ini->Add("SQL:s", SectionType::Sql);
    fresh.SetValue("ConnectionType", "Trusted");
    fresh.SetValue("PrimaryMailServer", "new");
    // NumOfSections leaves the deleted section out, unlike Count below, which adds up MAIL:m, the
    // new SQL:s and the deleted one.
    EXPECT_EQ(ini->NumOfSections(SectionType::Sql), 1u);
    EXPECT_EQ(ini->Count(), 3u);  // the deleted one still counts until saving
    ini->Save();
    // The new section goes to the end, after a blank line, and takes nothing from its namesake:
    // Timeout=30 is gone. The empty administration section is not written.
    EXPECT_EQ(SettingsText(), "[MAIL:m]\nSendMethod=1\n\n[SQL:s]\nConnectionType=Trusted\nPrimaryMailServer=new\n");
    EXPECT_EQ(ini->Count(), 2u);
    EXPECT_FALSE(ini->HasChanges());

    // A section never saved disappears at once.
    ini->Add("MAIL:new", SectionType::Mail);
    ini->Delete("MAIL:new");
    EXPECT_EQ(ini->GetSection("MAIL:new"), nullptr);
    EXPECT_EQ(ini->Count(), 2u);
}

TEST_F(ModelLoadSaveTest, SaveRewritesOnlyChangedSectionsAndTheServerReadsThemBack) {
    // Mixes comments, a blank line, CRLF line ends and a scrambled password in a section that is
    // never changed. Rewriting it from the model's values would lose some of this, so the bytes
    // are compared later.
    const std::string untouched = "; mail servers\r\n[MAIL:m]\r\n; keep me\r\nSendMethod=1\r\n"
                                  "LocalMailPickupFolder=/tmp\r\nConnectionTimeout=10\r\nAuthenticationMethod=1\r\n"
                                  "Username=u\r\nPassword=" + EncryptString("old secret", test::kKey) + "\r\n\r\n";
    WriteSettings(untouched + "[SQL:s]\r\nConnectionType=Trusted\r\nPrimaryMailServer=m\r\n");
    const auto ini = Loaded();
    Section& sql = *ini->GetSection("SQL:s");
    sql.SetValue("ConnectionType", "Sql");
    sql.SetValue("SqlUsername", "reporter");
    // These characters have a meaning in the settings syntax, so a password holding them shows
    // that scrambling and reading back lose nothing.
    sql.SetValue("SqlPassword", "s3cret=;[x]");
    sql.SetValue("ProhibitedTokens", "drop,exec=x");
    // The file has no such section; the model supplies an empty one, and giving it values makes
    // Save add it.
    Section& admin = *ini->GetSection("ADMIN:Pellora");
    admin.SetValue("SchedulerUsername", "sched");
    admin.SetValue("SchedulerPassword", "pw");
    ini->Save();

    const std::string text = SettingsText();
    EXPECT_EQ(text.substr(0, untouched.size()), untouched);  // comments, line ends, scrambled text unchanged
    // The plain password must not reach the file. The next check finds its scrambled form, ended
    // by CRLF like the lines already there.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("SqlPassword=" + EncryptString("s3cret=;[x]", test::kKey) + "\r\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((folder_.Path() / "Pellora.ini").c_str(), &info), 0);
    // Saving must leave the file closed to group and others, since it holds passwords.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The server's own reader takes the name without its prefix, and each load call picks the
    // section that the following GetSetting calls read.
    INIFile reader(Home());
    reader.LoadSQLIni("s");
    EXPECT_EQ(reader.GetSetting("ConnectionType"), "Sql");
    EXPECT_EQ(reader.GetSetting("SqlUsername"), "reporter");
    EXPECT_EQ(reader.GetSetting("SqlPassword"), "s3cret=;[x]");
    EXPECT_EQ(reader.GetSetting("ProhibitedTokens"), "drop,exec=x");
    reader.LoadMailIni("m");
    EXPECT_EQ(reader.GetSetting("Password"), "old secret");
    reader.LoadAdminIni();
    EXPECT_EQ(reader.GetSetting("SchedulerPassword"), "pw");

    // And the model reads its own file back the same.
    const auto again = Loaded();
    EXPECT_EQ(again->GetSection("SQL:s")->GetValue("SqlPassword"), "s3cret=;[x]");
    EXPECT_FALSE(again->HasChanges());
}

// The shipped file: its administration section is mostly comments, which a
// Save (the window's) keeps byte for byte; a key of the section takes its
// own line, a new one follows the last entry.
TEST_F(ModelLoadSaveTest, SaveKeepsTheCommentsOfTheSectionItWrites) {
    // Read from the source tree, so a change to the shipped file can break this test: the
    // replacements below need its Debug=false line and the two empty scheduler lines, one right
    // after the other.
    const std::string shipped = pellora::test::ReadFile(std::filesystem::path(PELLORA_SOURCE_DIR) / "install" / "Pellora.ini");
    WriteSettings(shipped);
    const auto ini = Loaded();
    Section& admin = *ini->GetSection("ADMIN:Pellora");
    admin.SetValue("SchedulerUsername", "svc");
    admin.SetValue("Scheduler", "serve");
    admin.Delete("Debug");
    ini->Save();

    std::string expected = shipped;
    // The 13 characters are the 11 of Debug=false and the line feed on each side; one line feed is
    // put back, so the neighbouring lines stay apart.
    expected.replace(expected.find("\nDebug=false\n"), 13, "\n");
    const std::string was = "\nSchedulerUsername=\nSchedulerPassword=\n";
    expected.replace(expected.find(was), was.size(), "\nSchedulerUsername=svc\nSchedulerPassword=\nScheduler=serve\n");
    EXPECT_EQ(SettingsText(), expected);
}

// The window saves through Save: as root, on an installation of another
// user's, it refuses (a Pellora.ini of root's would shut the service out).
TEST_F(ModelLoadSaveTest, RootIsRefusedASaveIntoAnotherUsersInstallation) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused, and only root can give a folder away";
    const std::string original = "[SQL:s]\nPrimaryMailServer=m\n";
    WriteSettings(original);
    const auto ini = Loaded();
    ini->GetSection("SQL:s")->SetValue("PrimaryMailServer", "n");
    // Only the folder changes hands; the settings file stays root's. The refusal therefore follows
    // from the folder's owner.
    ASSERT_EQ(::chown(folder_.Path().c_str(), 65534, 65534), 0);
    const PelloraError e = CaughtError([&] { ini->Save(); });
    EXPECT_EQ(e.Number(), kErrorSectionNotSaved);
    EXPECT_NE(e.Description().find("belongs to the user "), std::string::npos) << e.Description();
    EXPECT_NE(e.Description().find("run this command as that user (sudo -u "), std::string::npos);
    EXPECT_EQ(SettingsText(), original);
    struct stat info {};
    ASSERT_EQ(::stat((folder_.Path() / "Pellora.ini").c_str(), &info), 0);
    // The refused save must not have handed the file to the other user either.
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(::chown(folder_.Path().c_str(), 0, 0), 0);
    // The refused change is still pending in the same model, so once root owns the folder again a
    // plain retry writes it.
    ini->Save();
    EXPECT_NE(SettingsText().find("PrimaryMailServer=n"), std::string::npos);
}

TEST_F(ModelLoadSaveTest, ValuesTheReaderWouldMisreadAreRefusedAndTheFileKept) {
    const std::string original = "[SQL:s]\nPrimaryMailServer=m\n";
    struct Case {
        std::string name;
        std::string value;
    };
    // Each case would be read back as something else or not at all. A line break would start a
    // section of its own, and Bad=Name would come back as the name Bad with the value Name=x. The
    // Width value alone is already kSectionLimit characters long.
    const Case cases[] = {
        {"PrimaryMailServer", "m\n[SQL:injected]"},
        {"Bad=Name", "x"},
        {"Width", std::string(kSectionLimit, 'w')},
        {"Stylesheet", "caf\xE9.css"},  // Latin-1, not UTF-8: the server would refuse the whole file
    };
    for (const Case& c : cases) {
        WriteSettings(original);
        const auto ini = Loaded();
        ini->GetSection("SQL:s")->SetValue(c.name, c.value);
        const PelloraError e = CaughtError([&] { ini->Save(); });
        EXPECT_EQ(e.Number(), kErrorSectionNotSaved) << c.name;
        EXPECT_EQ(e.Source(), "PelloraConfig.exe, Section, Save");
        // The description names the section and not the offending setting, so it is the same for
        // all the cases.
        EXPECT_EQ(e.Description(), "Could not save section SQL:s");
        EXPECT_EQ(SettingsText(), original) << c.name;
        // The change stays pending after the failure, so it can be corrected and saved again.
        EXPECT_TRUE(ini->HasChanges());
    }
}

TEST_F(ModelLoadSaveTest, QueuesAreSavedAndRemovedAsDefinitionFiles) {
    WriteSettings("[ADMIN:Pellora]\nSchedulerUsername=u\n");
    // Needed as the template that the new queue is loaded from; it is not listed as a queue
    // itself.
    WriteQueue("defaultQUEUE.xml");
    WriteQueue("Old.xml");
    const auto ini = Loaded();
    Section& fresh = ini->Add("Fresh", SectionType::Queue);
    fresh.Load();  // from the template
    // The ampersand and angle brackets have to be escaped in the XML; reading the definition back
    // below must give the plain text again.
    fresh.SetValue("title", "Fresh & <new>");
    fresh.SetValue("occursonce", "9:30 AM");
    ini->Delete("Old");
    ini->Save();

    EXPECT_FALSE(std::filesystem::exists(folder_.Path() / "QUEUEDefinitions/Old.xml"));
    const pugi::xml_document saved = GetDef(Home(), "Fresh", "QUEUE");
    EXPECT_STREQ(saved.select_node("//queue").node().attribute("title").value(), "Fresh & <new>");
    EXPECT_STREQ(saved.select_node("//queue").node().attribute("occursonce").value(), "9:30 AM");
    // A newly opened model lists the added queue and no longer the deleted one, so the folder
    // agrees with what was saved.
    EXPECT_EQ(NamesOf(*Loaded()), (std::vector<std::string>{"ADMIN:Pellora", "Fresh"}));

    // A queue's name becomes a file name, so one that would climb out of the definitions folder is
    // refused by Add, before there is anything to save.
    const PelloraError e = CaughtError([&] { ini->Add("../escape", SectionType::Queue); });
    EXPECT_EQ(e.Number(), kErrorBadQueueName);
}

}  // namespace
}  // namespace pellora::config
