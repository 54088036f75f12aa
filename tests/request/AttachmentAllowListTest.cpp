// Files that callers name in Attachments: only inside the folders of
// AllowedAttachmentFolders, judged by their real path, never the settings or
// key file; the files Pellora writes for the request itself always go.
#include "RequestTestSupport.h"

#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

class AllowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        allowed = install.Scratch().Write("reports/figures.csv", "a,b\r\n1,2\r\n");
        secret = install.Scratch().Write("private/secret.txt", "do not mail");
        Allow((install.Scratch().Path() / "reports").string());
    }

    void Allow(const std::string& folders) {
        install.WriteSettings(SqlSection("AllowedAttachmentFolders=" + folders + "\r\n") + PickupSection());
    }

    SendMailArguments Attaching(const std::string& files) {
        SendMailArguments a = Request();
        a.Attachments = files;
        return a;
    }

    // The request is refused before anything leaves, naming the file and the
    // setting but never the folders.
    void ExpectRefused(const std::string& files, std::string file = {}) {
        if (file.empty()) file = files;
        const PelloraError failure = FailureOf([&] { install.Send(Attaching(files)); });
        EXPECT_EQ(failure.Number(), kErrorAttachmentNotAllowed) << file << ": " << failure.Description();
        EXPECT_EQ(failure.Source(), "Pellora.EXE, Message, SendMailMSSQL, t:Check Attachments");
        EXPECT_NE(failure.Description().find(file), std::string::npos);
        EXPECT_NE(failure.Description().find("AllowedAttachmentFolders"), std::string::npos);
        std::string rest = failure.Description();
        ReplaceAllIgnoreCase(rest, file, "");
        EXPECT_EQ(rest.find(install.Scratch().Path().string()), std::string::npos) << rest;
        EXPECT_TRUE(install.PickedUp().empty()) << file;
    }

    RequestInstallation install;
    fs::path allowed;
    fs::path secret;
};

TEST_F(AllowListTest, FileInsideAnAllowedFolderIsAttached) {
    EXPECT_EQ(install.Send(Attaching(allowed.string())), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->FileName, "figures.csv");
    EXPECT_EQ(parts[0]->Body, "a,b\r\n1,2\r\n");
}

TEST_F(AllowListTest, PathsThatLeaveTheFolderAreRefused) {
    const fs::path reports = install.Scratch().Path() / "reports";
    fs::create_symlink(secret, reports / "link.txt");
    fs::create_directory(reports / "sub");
    const std::string cases[] = {
        secret.string(),                                    // outside every folder
        (reports / "link.txt").string(),                    // a link inside that leads out
        (reports / "sub" / ".." / ".." / "private" / "secret.txt").string(),
        (reports / ".." / "private" / "secret.txt").string(),
        (reports / "sub").string(),                         // a folder is no file
        "reports/figures.csv",                              // not a full path
    };
    for (const std::string& file : cases) ExpectRefused(file);
    ExpectRefused(allowed.string() + ";" + secret.string(), secret.string());  // one bad entry refuses all
}

TEST_F(AllowListTest, SettingsAndKeyFilesAreNeverAttached) {
    Allow((install.Scratch().Path() / "reports").string() + ", " + install.Home().string());
    const fs::path link = install.Scratch().Path() / "reports" / "key-copy";
    ASSERT_EQ(::link((install.Home() / "Pellora.key").c_str(), link.c_str()), 0);
    for (const fs::path& file : {install.Home() / "Pellora.key", install.Home() / "Pellora.ini",
                                 install.Home() / "." / "Pellora.key", link})
        ExpectRefused(file.string());
    // Other files of the listed installation folder are the administrator's choice.
    EXPECT_EQ(install.Send(Attaching((install.Home() / "pixel.gif").string())), ResultList{"Mail sent"});
}

TEST_F(AllowListTest, BlankSettingRefusesCallerFilesButNotPelloraOwn) {
    Allow("");
    ExpectRefused(allowed.string());
    install.RunSql("create table t(x int)");

    SendMailArguments a = Request("<Attachment>Results follow</Attachment>");
    a.Query = "select x from t";
    a.AttachResults = true;
    a.AttachmentFormat = "txt";
    a.Attachments = "/elsewhere/Summary.txt";  // lends only its name to the results
    a.ZipAttachments = true;
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.PickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const auto parts = AttachmentParts(mail[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->FileName, "Summary.zip");
    EXPECT_EQ(parts[0]->Body.substr(0, 2), "PK");
    EXPECT_TRUE(install.TempLeftovers().empty());
}

}  // namespace
}  // namespace pellora::test
