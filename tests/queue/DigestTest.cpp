// The digest of a task, byte for byte, from the message details its units
// left in a real installation folder, and the removal of delivered units'
// files.
#include "QueueTestSupport.h"

#include "common/Error.h"
#include "server/queue/DeliveredFiles.h"
#include "server/queue/MessageDetails.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueErrors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellora::test {
namespace {

// The position in this table is the unit index that SaveUnit and Task both take, so one number
// ties a unit's files to its queue entry. The last GUID ends in an upper-case letter, which gives
// a test a name whose folder can differ from it in case.
const char* const kGuids[] = {"{00000000-0000-0000-0000-000000000001}", "{00000000-0000-0000-0000-000000000002}",
                              "{00000000-0000-0000-0000-000000000003}", "{00000000-0000-0000-0000-00000000000A}"};

// SaveUnit puts details on disk and Task puts units into the queue document, independently of each
// other, so a test can name a unit whose details are absent or broken.
class DigestTest : public ::testing::Test {
protected:
    // The initializer reads folder_, so folder_ has to stay declared before home_. Using a
    // subfolder as home leaves room in folder_ for files outside the installation folder.
    DigestTest() : home_(folder_.Path() / "home") { std::filesystem::create_directories(home_); }

    // Writes through SaveMessageDetails rather than as literal XML, so a digest built from these
    // files also checks that saved details can be read back.
    void SaveUnit(int index, const std::string& subject, const std::string& message, int importance = 1,
                  std::vector<std::string> images = {}) const {
        MessageDetails details;
        details.Subject = subject;
        details.Message = message;
        details.Importance = importance;
        details.InlineImages = std::move(images);
        SaveMessageDetails(InstallFolder(home_), kGuids[index], details);
    }

    // A task of the units given by index, each dated like the queue writes it.
    pugi::xml_node Task(const std::string& format, const std::string& body, std::initializer_list<int> units) {
        // Each call appends one more task to the same document. The returned node is a handle into
        // queue_, so it must not outlive the fixture.
        pugi::xml_node task = queue_.append_child("task");
        task.append_attribute("title") = "Daily";
        task.append_attribute("format") = format.c_str();
        task.append_attribute("body") = body.c_str();
        for (const int index : units) {
            pugi::xml_node unit = task.append_child("unit");
            unit.append_attribute("guid") = kGuids[index];
            // The index becomes the minute, so unit 2 is dated 12/15/2026 8:02:00 AM. This gives a
            // proper time only while indexes have a single digit.
            unit.append_attribute("date") = ("12/15/2026 8:0" + std::to_string(index) + ":00 AM").c_str();
        }
        return task;
    }

    TempFolder folder_;
    std::filesystem::path home_;
    pugi::xml_document queue_;
};

// The body text comes before the first unit, so even that unit's header starts with the rule and
// stands in its own paragraph.
TEST_F(DigestTest, HtmlWithABodyPutsTheRuleBeforeEveryHeader) {
    SaveUnit(0, "Sales", "<table>1</table>");
    SaveUnit(1, "Stock", "<table>2</table>");
    SaveUnit(2, "Staff", "<table>3</table>");
    const Digest digest = BuildDigest(InstallFolder(home_), Task("html", "Daily reports", {0, 1, 2}));
    const std::string header = "<br><hr class=qmsg><br><b><span class=qsubject>";
    EXPECT_EQ(digest.Body,
              "Daily reports"
              "<p>" + header + "Sales</span></b><br><span class=qdate>12/15/2026 8:00:00 AM</span></p>"
              "<p><table>1</table></p>"
              "<p>" + header + "Stock</span></b><br><span class=qdate>12/15/2026 8:01:00 AM</span></p>"
              "<p><table>2</table></p>"
              "<p>" + header + "Staff</span></b><br><span class=qdate>12/15/2026 8:02:00 AM</span></p>"
              "<p><table>3</table></p>");
    EXPECT_EQ(digest.Subject, "Daily");
    EXPECT_TRUE(digest.Html);
    // The digest lists its units' GUIDs in the order of the task.
    EXPECT_EQ(digest.Guids, (std::vector<std::string>{kGuids[0], kGuids[1], kGuids[2]}));
}

// In text, four line breaks part one unit's message from the next subject, and nothing follows the
// last message.
TEST_F(DigestTest, TextWithoutABodyStartsWithTheFirstSubject) {
    SaveUnit(0, "Sales", "one");
    SaveUnit(1, "Stock", "two");
    EXPECT_EQ(BuildDigest(InstallFolder(home_), Task("text", "", {0, 1})).Body,
              "Sales\r\n12/15/2026 8:00:00 AM\r\n\r\none\r\n\r\n\r\n\r\nStock\r\n12/15/2026 8:01:00 AM\r\n\r\ntwo");
    // Without a body the first HTML header has neither the rule nor a paragraph around it, while
    // the message keeps its paragraph.
    EXPECT_EQ(BuildDigest(InstallFolder(home_), Task("html", "", {0})).Body,
              "<b><span class=qsubject>Sales</span></b><br><span class=qdate>12/15/2026 8:00:00 AM</span>"
              "<p>one</p>");
}

TEST_F(DigestTest, ImportanceIsTheHighestOfTheTasksOwnUnitsAndSoAreTheImages) {
    SaveUnit(0, "a", "1", 1, {"/img/a.png"});
    SaveUnit(1, "b", "3", 3, {"/img/b.png", "/img/c.png"});
    SaveUnit(2, "c", "2", 2);
    // The highest importance, 3, sits in the middle of 1, 3, 2, so taking the first or the last
    // unit's value would fail. The images follow unit order, and unit 2 adds none.
    const Digest first = BuildDigest(InstallFolder(home_), Task("text", "", {0, 1, 2}));
    EXPECT_EQ(first.Importance, 3);
    EXPECT_EQ(first.InlineImages, (std::vector<std::string>{"/img/a.png", "/img/b.png", "/img/c.png"}));
    // A later task naming unit 0 alone must give importance 1 and one image, although the details
    // of the other units are still on disk.
    const Digest second = BuildDigest(InstallFolder(home_), Task("text", "", {0}));
    EXPECT_EQ(second.Importance, 1);
    EXPECT_EQ(second.InlineImages, (std::vector<std::string>{"/img/a.png"}));
}

TEST_F(DigestTest, AUnitWithoutItsDetailsFailsByName) {
    SaveUnit(0, "a", "1");
    // This file parses as XML but has no details element, unlike unit 2, for which nothing is
    // written at all.
    folder_.Write("home/Temp/" + std::string(kGuids[1]) + "/message.xml", "<other/>");
    std::filesystem::create_directories(home_ / "Temp" / kGuids[3] / "message.xml");
    const struct {
        int Unit;
        std::int32_t Error;
        std::string Text;
    } cases[] = {
        {1, kErrorDetailsElementMissing, "Details element not found. File "},
        {2, kErrorDetailsMissing, "Cannot find file "},
        {3, kErrorDetailsMissing, "Cannot find file "},  // a folder of that name
    };
    for (const auto& c : cases) {
        try {
            // Unit 0 has good details, so the error has to come from the second unit and name that
            // unit's file.
            BuildDigest(InstallFolder(home_), Task("text", "", {0, c.Unit}));
            ADD_FAILURE() << c.Text;
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), c.Error);
            // Searching backwards from position 0 can match only at the start, so this checks a
            // prefix.
            EXPECT_EQ(e.Description().rfind(c.Text, 0), 0u) << e.Description();
            EXPECT_NE(e.Description().find(std::string(kGuids[c.Unit]) + "/message.xml"), std::string::npos);
        }
    }
}

// A file as earlier versions wrote it, below a folder the disk spells in
// lower case while the queue names the GUID in upper case.
TEST_F(DigestTest, DetailsAreReadAsWrittenBeforeUnderTheFolderAsTheDiskSpellsIt) {
    // The folder ends in a lower-case a and kGuids[3] in an upper-case A, so on a case-sensitive
    // disk the name from the queue would not open it directly.
    folder_.Write("home/Temp/{00000000-0000-0000-0000-00000000000a}/message.xml",
                  "<?xml version=\"1.0\"?>\n<message>\n  <details recipients=\"ann@example.com\" subject=\"Old\" "
                  "message=\"kept &amp; sent\" copyrecipients=\"\" blindcopyrecipients=\"\" attachments=\"\" "
                  "fromaddress=\"\" messageformat=\"text\" inlineimages=\"/img/o.png\" zipattachments=\"false\" "
                  "zipdefinition=\"\" callingsql=\"\" query=\"\" importance=\"2\" replyto=\"\" />\n</message>\n");
    const Digest digest = BuildDigest(InstallFolder(home_), Task("text", "", {3}));
    EXPECT_EQ(digest.Body, "Old\r\n12/15/2026 8:03:00 AM\r\n\r\nkept & sent");
    EXPECT_EQ(digest.Importance, 2);
    EXPECT_EQ(digest.InlineImages, (std::vector<std::string>{"/img/o.png"}));
}

// The folders and images of delivered units go on the remover's thread, or
// at once when it holds as many folders waiting as it may; either way only
// what was handed over, and only images of Temp/Images.
TEST_F(DigestTest, DeliveredUnitsFilesGoLaterOrAtOnceOverTheLimit) {
    const InstallFolder home(home_);
    const std::string outside = folder_.Write("elsewhere.png", "png").string();
    // The first round leaves room for the folder to wait for the thread; a limit of 0 leaves none,
    // so the call itself must remove it.
    for (const std::size_t limit : {kMaxWaitingUnitFolders, std::size_t{0}}) {
        SCOPED_TRACE(limit);
        // Both units are written again in each round, because the round before has removed the
        // first one.
        SaveUnit(0, "a", "1");
        SaveUnit(1, "b", "2");
        folder_.Write("home/Temp/" + std::string(kGuids[0]) + "/results.csv", "a,b\r\n");
        const std::string image = folder_.Write("home/Temp/Images/i.png", "png").string();
        RemoveFilesLater(home, {kGuids[0]}, {image, outside}, limit);
        // With a limit of 0 the checks follow without waiting, which is what proves that the
        // removal was done before the call returned.
        if (limit != 0) WaitForFileRemovals();
        EXPECT_FALSE(std::filesystem::exists(home_ / "Temp" / kGuids[0]));
        EXPECT_FALSE(std::filesystem::exists(image));
        EXPECT_TRUE(std::filesystem::exists(home_ / "Temp" / kGuids[1] / "message.xml"));
        EXPECT_TRUE(std::filesystem::exists(outside));
    }
}

// A child forked without exec has no remover thread of its parent's: it
// removes at once, and its end does not wait for a thread that is not there.
TEST_F(DigestTest, AForkedChildRemovesAtOnceAndEnds) {
    const InstallFolder home(home_);
    SaveUnit(0, "a", "1");
    SaveUnit(1, "b", "2");
    RemoveFilesLater(home, {kGuids[0]}, {});  // the parent's thread is started
    // Once this returns, unit 0 is dealt with, and the fork meets a thread that was started but
    // has no work left.
    WaitForFileRemovals();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RemoveFilesLater(home, {kGuids[1]}, {});
        // The result travels in the exit status, since a failed expectation in the child would
        // stay in the child's memory. std::exit also runs the static destructors, so a wait for
        // the missing thread would show up here.
        std::exit(std::filesystem::exists(home_ / "Temp" / kGuids[1]) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(home_ / "Temp" / kGuids[1]));
}

}  // namespace
}  // namespace pellora::test
