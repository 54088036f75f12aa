/*
 * Checks the files written below an install folder's Temp: attachments in a folder per request,
 * inline images together in Temp/Images, their clean-up, and the helpers for names and deletion.
 * CreateAttachment puts a request's files under Temp and its GUID; CleanUpTempFiles or
 * RemoveLeftoverTempFiles takes them away. Contents are compared byte for byte. DeleteRetryTest
 * works on a folder without write permission and drops root rights first, as root would not be
 * refused.
 */
#include "server/format/FileNames.h"
#include "server/documents/DocumentGrid.h"
#include "server/documents/OutputDocuments.h"
#include "server/format/TempFiles.h"
#include "server/settings/Definitions.h"

#include "FormatTestSupport.h"
#include "common/Guid.h"
#include "common/TextEncoding.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::CaughtError;

// Masks off the file type that st_mode also carries. If stat fails, the check fails and the zeroed
// struct yields 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// home_ is built from folder_.Path(), so folder_ has to stay declared first. GoogleTest makes a
// new fixture object per test, hence a new folder and GUID.
class AttachmentTest : public ::testing::Test {
protected:
    fs::path RequestPath() const { return folder_.Path() / "Temp" / guid_; }

    test::TempFolder folder_;
    InstallFolder home_{folder_.Path()};
    std::string guid_ = GenerateGUID();
};

// The last argument picks the encoding: false gives UTF-16, true Windows-1252.
TEST_F(AttachmentTest, TextIsWrittenAsUTF16WithByteOrderMarkOrAsWindows1252) {
    const std::string content = "A\xC3\xA9\xE2\x82\xAC";  // A, e acute, euro sign
    const fs::path unicode = CreateAttachment(home_, content, "Results.html", ResultFormat::Html, guid_, false);
    EXPECT_EQ(unicode, RequestPath() / "Results.html");
    // The bytes are FF FE, 41 00, E9 00 and AC 20. The zeros inside require the explicit length 8,
    // and the literal is split because \xFE followed by A would be read as one longer hex number.
    EXPECT_EQ(test::ReadFile(unicode), std::string("\xFF\xFE" "A\0\xE9\0\xAC\x20", 8));
    EXPECT_EQ(ModeOf(unicode), 0600u);
    EXPECT_EQ(ModeOf(RequestPath()), 0700u);

    const fs::path single = CreateAttachment(home_, content, "Results.txt", ResultFormat::Text, guid_, true);
    EXPECT_EQ(test::ReadFile(single), "A\xE9\x80");
}

TEST_F(AttachmentTest, SingleByteDatabaseTextComesBackAsTheSameBytes) {
    // Including the five bytes Windows-1252 leaves undefined: reading and writing agree on them.
    const std::string legacy = "caf\xE9 \x80 \x81\x8D\x8F\x90\x9D";
    const fs::path single = CreateAttachment(home_, ToValidUtf8(legacy), "Legacy.txt", ResultFormat::Text, guid_, true);
    EXPECT_EQ(test::ReadFile(single), legacy);
}

TEST_F(AttachmentTest, CharacterWithoutSingleByteFormFailsWithTheUnicodeNoteAndLeavesNoFile) {
    // E4 B8 AD is U+4E2D, which Windows-1252 lacks. The characters before it could be written, so
    // the last check shows that no partial file remains.
    const PelloraError error =
        CaughtError([&] { CreateAttachment(home_, "ok \xE4\xB8\xAD", "Results.txt", ResultFormat::Text, guid_, true); });
    const fs::path path = RequestPath() / "Results.txt";
    EXPECT_EQ(error.Number(), EILSEQ);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, CreateAttachment");
    EXPECT_EQ(error.Description(), "Could not create create file or folder \r\nPath: " + path.string() +
                                       "\r\nError: The character U+4E2D has no single-byte form"
                                       ". Note, generation of PDF from Unicode data is not currently supported.");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AttachmentTest, OnlyTheFileNameOfARequestNameIsUsed) {
    // Both kinds of slash count as separators, so a Windows path and one with .. steps each end as
    // a plain file in the request folder.
    EXPECT_EQ(CreateAttachment(home_, "x", "C:\\out\\Sales.csv", ResultFormat::Text, guid_, false), RequestPath() / "Sales.csv");
    EXPECT_EQ(CreateAttachment(home_, "x", "../../../etc/cron.d/job", ResultFormat::Text, guid_, false), RequestPath() / "job");
    // Refused are an empty name, the dot names, nothing after the last separator, and a byte that
    // is not UTF-8.
    for (const char* name : {"", ".", "..", "C:\\out\\", "a/..", "Umsatz\xE4.csv"}) {
        const PelloraError error = CaughtError([&] { CreateAttachment(home_, "x", name, ResultFormat::Text, guid_, false); });
        EXPECT_EQ(error.Number(), 50502) << name;
    }
    EXPECT_EQ(CaughtError([&] { CreateAttachment(home_, "x", "C:\\out\\Umsatz\xE4.csv", ResultFormat::Text, guid_, false); })
                  .Description(),
              "The file name \"C:\\out\\Umsatz\xEF\xBF\xBD.csv\" is not valid UTF-8 text");
    EXPECT_EQ(std::distance(fs::directory_iterator(RequestPath()), fs::directory_iterator()), 2);
}

TEST_F(AttachmentTest, ExistingFileIsNeverOverwritten) {
    const fs::path path = CreateAttachment(home_, "first", "a.txt", ResultFormat::Text, guid_, true);
    const PelloraError error = CaughtError([&] { CreateAttachment(home_, "second", "a.txt", ResultFormat::Text, guid_, true); });
    EXPECT_EQ(error.Number(), EEXIST);
    EXPECT_EQ(test::ReadFile(path), "first");
}

TEST_F(AttachmentTest, RequestMustCarryAGuidAndItsDocument) {
    // The id becomes a folder name below Temp, so it must be a GUID: ".." would lead out of Temp,
    // and an empty id would name Temp itself.
    EXPECT_EQ(CaughtError([&] { CreateAttachment(home_, "x", "a.txt", ResultFormat::Text, "..", true); }).Number(), 50503);
    EXPECT_EQ(CaughtError([&] { CleanUpTempFiles(home_, "", {}); }).Number(), 50503);
    // These formats take their content from the document argument. Leaving it out fails, and so
    // does a workbook handed over for Doc.
    for (const char* format : {"xls", "doc"})
        EXPECT_EQ(CaughtError([&] { CreateAttachment(home_, "x", "a", ParseResultFormat(format), guid_, true); }).Number(), 50504);
    WorkbookOutput workbook;
    EXPECT_EQ(CaughtError([&] { CreateAttachment(home_, "", "a.doc", ResultFormat::Doc, guid_, false, &workbook); }).Number(),
              50504);
}

TEST_F(AttachmentTest, DocumentFormatsWriteTheirDocumentAndPdfTextUnchanged) {
    // The zero byte and the bytes above 7F would reveal a conversion: PDF text goes out as it
    // came, although false selects UTF-16 for Html.
    const std::string pdfText = std::string("%PDF-1.3\n%\xE2\xE3\xCF\xD3\n") + std::string(1, '\0') + "\xE9";
    const fs::path pdf = CreateAttachment(home_, pdfText, "Results.pdf", ResultFormat::Pdf, guid_, false);
    EXPECT_EQ(test::ReadFile(pdf), pdfText);

    const pugi::xml_document docDefinition =
        GetDef(InstallFolder(fs::path(PELLORA_SOURCE_DIR) / "install"), "", "DOC");
    RtfOutput rtf(CreateRTFDocument(docDefinition));
    const fs::path doc = CreateAttachment(home_, "", "Results.doc", ResultFormat::Doc, guid_, false, &rtf);
    EXPECT_EQ(test::ReadFile(doc).rfind("{\\rtf\\ansi", 0), 0u);

    WorkbookOutput workbook;
    const fs::path xlsx = CreateAttachment(home_, "", "Results.xlsx", ResultFormat::Xls, guid_, false, &workbook);
    EXPECT_EQ(test::ReadFile(xlsx).substr(0, 2), "PK");  // a zip container, as Office Open XML is
    EXPECT_EQ(fs::path(xlsx).parent_path().filename(), guid_);
}

TEST(FileNames, DefaultResultNames) {
    EXPECT_EQ(DefaultResultName(ResultFormat::Html, ""), "Results.html");
    EXPECT_EQ(DefaultResultName(ResultFormat::Pdf, ""), "Results.pdf");
    EXPECT_EQ(DefaultResultName(ResultFormat::Xls, ""), "Results.xlsx");
    EXPECT_EQ(DefaultResultName(ResultFormat::Doc, ""), "Results.doc");
    EXPECT_EQ(DefaultResultName(ResultFormat::Text, ","), "Results.csv");
    EXPECT_EQ(DefaultResultName(ResultFormat::Text, ""), "Results.txt");
}

TEST(FileNames, PathHelpers) {
    EXPECT_EQ(FileNameOf("C:\\out\\Sales.csv"), "Sales.csv");
    EXPECT_EQ(FileNameOf("/srv/out/Sales.csv"), "Sales.csv");
    EXPECT_EQ(FileNameOf("Sales.csv"), "Sales.csv");
    EXPECT_EQ(BaseNameOf("C:\\out\\report.v2.csv"), "report.v2");
    EXPECT_EQ(BaseNameOf("C:\\old.data\\photo"), "photo");
    // The cut is at the last dot of the whole path, so a dot in a folder name yields a piece with
    // a separator in it, which IsSafeSuffix rejects.
    EXPECT_EQ(ExtensionOf("C:\\old.data\\photo"), ".data\\photo");
    EXPECT_EQ(ExtensionOf("image.PNG"), ".PNG");
    EXPECT_EQ(ExtensionOf("photo"), "");
    EXPECT_TRUE(IsSafeSuffix(".png"));
    EXPECT_TRUE(IsSafeSuffix(""));
    EXPECT_FALSE(IsSafeSuffix(".data\\photo"));
    for (char c : std::string(";:*?\"<>|'`,{}]\\/["))
        EXPECT_FALSE(IsSafeSuffix(std::string(".a") + c)) << c;
}

TEST_F(AttachmentTest, InlineImageDropsA78ByteObjectHeaderOnly) {
    // The header starts with 15 1C and is 2 + 76 = 78 bytes long; of the 1078 bytes, the 1000
    // after it must come back.
    std::string wrapped = std::string("\x15\x1C", 2) + std::string(76, 'h');
    std::string image(1000, '\0');
    // The repeating count would expose a cut at the wrong place. It starts with 00 01, so the bare
    // image does not look like a header.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 251);
    wrapped += image;
    ASSERT_EQ(wrapped.size(), 1078u);
    EXPECT_EQ(test::ReadFile(CreateInlineImage(home_, wrapped, "")), image);
    // Exactly 78 bytes are not "longer than the header": kept whole.
    const std::string headerOnly = wrapped.substr(0, 78);
    EXPECT_EQ(test::ReadFile(CreateInlineImage(home_, headerOnly, "")), headerOnly);
    EXPECT_EQ(test::ReadFile(CreateInlineImage(home_, image, "")), image);
    EXPECT_EQ(test::ReadFile(CreateInlineImage(home_, "\x15", "")), "\x15");
}

TEST_F(AttachmentTest, InlineImagesGetFreshGuidNamesInTempImages) {
    const fs::path first = CreateInlineImage(home_, "a", ".png");
    const fs::path second = CreateInlineImage(home_, "a", ".png");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder_.Path() / "Temp" / "Images");
    EXPECT_EQ(first.extension(), ".png");
    EXPECT_TRUE(IsGuidText("{" + first.stem().string() + "}"));
    EXPECT_EQ(ModeOf(first), 0600u);
    EXPECT_EQ(CaughtError([&] { CreateInlineImage(home_, "a", "/../../x"); }).Number(), 50502);
}

TEST_F(AttachmentTest, InlineImageFolderThatCannotBeCreatedIsReported) {
    // A file in the folder's place makes creation fail even for root, which a missing permission
    // would not.
    folder_.Write("Temp/Images", "a file where the folder belongs");
    const PelloraError error = CaughtError([&] { CreateInlineImage(home_, "a", ""); });
    EXPECT_EQ(error.Number(), EEXIST);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, CreateInlineImage");
    EXPECT_EQ(error.Description().rfind("Could not create create file or folder \r\nPath: " +
                                            (folder_.Path() / "Temp" / "Images").string() + "/", 0), 0u);
}

TEST_F(AttachmentTest, CleanUpRemovesTheRequestFolderAndItsImagesButSparesOthers) {
    CreateAttachment(home_, "x", "Results.txt", ResultFormat::Text, guid_, true);
    folder_.Write("Temp/" + guid_ + "/Zipped/Results.txt", "a folder inside the request's");
    const fs::path image = CreateInlineImage(home_, "img", "");
    const fs::path otherRequestImage = CreateInlineImage(home_, "img", "");
    const fs::path pixel = folder_.Write("pixel.gif", "GIF89a");
    const fs::path outside = folder_.Write("Pellora.ini", "[ADMIN:Pellora]");
    // Of the listed files the one under Temp/Images goes. The pixel and the ini file lie elsewhere
    // and stay, and the missing one is no error.
    CleanUpTempFiles(home_, guid_, {image.string(), pixel.string(), outside.string(),
                                    (folder_.Path() / "Temp/Images/missing").string()});
    EXPECT_FALSE(fs::exists(RequestPath()));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_TRUE(fs::exists(otherRequestImage));
    EXPECT_TRUE(fs::exists(pixel));
    EXPECT_TRUE(fs::exists(outside));
    CleanUpTempFiles(home_, guid_, {});  // nothing left to do
}

// The folders that queued units name outlive a restart, and so do all
// images while anything is queued, since an image does not tell its request.
TEST_F(AttachmentTest, LeftoversOfQueuedRequestsStay) {
    const std::string queued = GenerateGUID();
    CreateAttachment(home_, "x", "Results.txt", ResultFormat::Text, guid_, true);
    CreateAttachment(home_, "x", "Results.txt", ResultFormat::Text, queued, true);
    const fs::path image = CreateInlineImage(home_, "img", ".png");
    // A time an hour ahead lies after the files made here, so their age cannot be what keeps them.
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);

    const LeftoverRemoval whileQueued = RemoveLeftoverTempFiles(home_, later, {queued});
    EXPECT_EQ(whileQueued.Folders, 1u);
    EXPECT_EQ(whileQueued.Images, 0u);
    EXPECT_FALSE(fs::exists(RequestPath()));
    EXPECT_TRUE(fs::exists(folder_.Path() / "Temp" / queued / "Results.txt"));
    EXPECT_TRUE(fs::exists(image));

    const LeftoverRemoval delivered = RemoveLeftoverTempFiles(home_, later, {});
    EXPECT_EQ(delivered.Folders, 1u);
    EXPECT_EQ(delivered.Images, 1u);
    EXPECT_EQ(delivered.Failed, 0u);
    EXPECT_FALSE(fs::exists(image));
}

// Waiting cures neither a missing file nor a folder passed as a file, so the system's error number
// is raised, unlike denied access, which is retried.
TEST(DeleteFile, FailuresOtherThanAccessAreRaisedAtOnce) {
    test::TempFolder folder;
    const PelloraError missing = CaughtError([&] { DeleteFile(folder.Path() / "missing"); });
    EXPECT_EQ(missing.Number(), ENOENT);
    EXPECT_EQ(missing.Source(), "Pellora.EXE, Utilities, DeleteFile");
    EXPECT_EQ(CaughtError([&] { DeleteFile(folder.Path()); }).Number(), EISDIR);
    EXPECT_EQ(CaughtError([&] { DeleteFolder(folder.Path() / "missing"); }).Number(), ENOENT);
}

// Runs `action` where access to a folder without write permission is really
// denied: as root that means a child process under another user.
template <typename Action>
void RunWithoutRootPrivileges(Action action) {
    if (::geteuid() != 0) {
        action();
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The child works on a copy of memory, so variables it changes stay unchanged in the parent,
    // while changes to files are seen by both. Other threads do not exist in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        const bool dropped = ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0;
        // _exit skips destructors, so the child does not remove the parent's temporary folder.
        // Failures recorded in the child are unknown to the parent; the exit status carries them
        // over.
        if (dropped) action();
        ::_exit(dropped && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Deleting a file takes write permission on the folder that holds it, so locking the folder is
// enough to have DeleteFile denied.
class DeleteRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Opens the outer folder to the user that the child process switches to.
        fs::permissions(folder_.Path(), fs::perms::all);
        fs::create_directory(locked_);
        file_ = folder_.Write("locked/report.txt", "x");
        fs::permissions(locked_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    // Restores write permission so that folder_, destroyed after this, can remove its contents.
    void TearDown() override { fs::permissions(locked_, fs::perms::all); }

    test::TempFolder folder_;
    fs::path locked_ = folder_.Path() / "locked";
    fs::path file_;
};

TEST_F(DeleteRetryTest, DeniedDeletionIsRetriedFor5SecondsThenGivenUpSilently) {
    RunWithoutRootPrivileges([&] {
        const auto start = std::chrono::steady_clock::now();
        // After 5 seconds of retries DeleteFile returns without an error, so a caller cannot tell
        // that the file is still there. The upper bound leaves room for a slow machine.
        EXPECT_NO_THROW(DeleteFile(file_));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::seconds(5));
        EXPECT_LT(waited, std::chrono::seconds(7));
        EXPECT_TRUE(fs::exists(file_));
    });
}

TEST_F(DeleteRetryTest, DeletionSucceedsOnceAccessReturnsWithinTheWindow) {
    // Started before the fork, this thread stays in the parent; the permission it changes is on
    // disk and reaches the child as well.
    std::thread unlock([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fs::permissions(locked_, fs::perms::all);
    });
    RunWithoutRootPrivileges([&] {
        const auto start = std::chrono::steady_clock::now();
        DeleteFile(file_);
        // Access returns after 1 second, so an earlier success would mean the lock did not hold.
        // The slack covers the time between starting the thread and reading the clock.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_FALSE(fs::exists(file_));
    });
    // Destroying a joinable thread ends the program, and the thread still uses locked_, so it must
    // finish before the fixture goes.
    unlock.join();
}

}  // namespace
}  // namespace pellora
