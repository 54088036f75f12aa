// What a request may render, over a SQLite file and a pickup folder: a few
// fetched bytes must not become a huge grid or body, nor a heap of image
// files. MaxMessageBytes and MaxInlineImages of the SQL Server section, set
// small here, stop the request with their own error before it grows further.
#include "RequestTestSupport.h"

#include "server/format/FormatErrors.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

class OutputLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One long value among many short ones: a fixed-width column as wide as
        // that value pads every row to it.
        install.RunSql("create table padded(v text);"
                       "insert into padded values(printf('%.2000c', 'x'));"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 999) "
                       "insert into padded select 'short' from n;"
                       "create table fruit(name text); insert into fruit values('apple'), ('banana');");
    }

    void Limit(const std::string& settings) { install.WriteSettings(SqlSection(settings) + PickupSection()); }

    std::vector<std::filesystem::path> Images() const {
        std::vector<std::filesystem::path> images;
        const auto folder = install.Home() / "Temp" / "Images";
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder)) images.push_back(entry.path());
        return images;
    }

    // Messages of megabytes: counted and removed, not read.
    std::size_t TakeMessageFiles() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(install.Home() / "Pickup")) {
            std::filesystem::remove(entry.path());
            ++count;
        }
        return count;
    }

    RequestInstallation install;
};

TEST_F(OutputLimitTest, RenderedTextStopsAtMaxMessageBytes) {
    // 1000 fetched rows of about 7 bytes on average make a grid of 2 MB.
    SendMailArguments fixedWidth = Request();
    fixedWidth.Query = "select v from padded";
    SendMailArguments attached = fixedWidth;
    attached.AttachResults = true;
    SendMailArguments streamed = Request();
    streamed.Query = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50000) "
                     "select printf('%.30c', 'z') as v from n";
    streamed.AttachResults = true;
    streamed.AttachmentFormat = "html";
    // A placeholder written 1000 times over repeats its 6 KB result as often.
    std::string repeated;
    for (int i = 0; i < 1000; ++i) repeated += "{Query1} ";
    SendMailArguments placeholders = Request(repeated);
    placeholders.Query = "select printf('%.2000c', 'y') as v";
    SendMailArguments attachmentBlock = Request("<Attachment>" + repeated + "</Attachment>");
    attachmentBlock.Query = placeholders.Query;
    attachmentBlock.AttachResults = true;
    struct Case {
        const char* Name;
        SendMailArguments Arguments;
        const char* Step;
    };
    const Case cases[] = {
        {"fixed-width grid in the body", fixedWidth, "Exec SQL"},
        {"fixed-width grid attached", attached, "Exec SQL"},
        {"HTML attachment written as its rows arrive", streamed, "Exec SQL"},
        {"placeholders in the body", placeholders, "Merge 1"},
        {"placeholders in the attachment text", attachmentBlock, "Query 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Limit("MaxMessageBytes=1000000\r\n");
        const PelloraError failure = FailureOf([&] { install.Send(c.Arguments); });
        EXPECT_EQ(failure.Number(), kErrorMessageTooLarge);
        EXPECT_TRUE(failure.Source().ends_with(std::string(", t:") + c.Step)) << failure.Source();
        EXPECT_NE(failure.Description().find("The message is larger than the limit of 1000000 bytes "
                                             "(setting MaxMessageBytes)."),
                  std::string::npos)
            << failure.Description();
        EXPECT_EQ(TakeMessageFiles(), 0u);
        EXPECT_TRUE(install.TempLeftovers().empty());

        // The same request within the limit, and with none.
        for (const char* room : {"MaxMessageBytes=8000000\r\n", "MaxMessageBytes=0\r\n"}) {
            Limit(room);
            EXPECT_EQ(install.Send(c.Arguments), ResultList{"Mail sent"}) << room;
            EXPECT_EQ(TakeMessageFiles(), 1u);
        }
    }
}

TEST_F(OutputLimitTest, InlineImagesStopAtMaxInlineImages) {
    SendMailArguments a = Request();
    a.MessageFormat = "html";
    a.Query = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) "
              "select x'474946383961010001000000' as picture from n";  // a GIF header
    Limit("MaxInlineImages=19\r\n");
    const PelloraError failure = FailureOf([&] { install.Send(a); });
    EXPECT_EQ(failure.Number(), kErrorTooManyInlineImages);
    EXPECT_EQ(failure.Source(), "Pellora.EXE, MSSQL, ExecSQL, t:Exec SQL");
    EXPECT_NE(failure.Description().find("The request makes more than 19 inline images (setting MaxInlineImages)."),
              std::string::npos)
        << failure.Description();
    EXPECT_TRUE(Images().empty());  // the ones made before the limit are gone with the request
    EXPECT_TRUE(install.PickedUp().empty());

    Limit("MaxInlineImages=20\r\n");
    ASSERT_EQ(install.Send(a), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    std::size_t images = 0;
    for (const MimeNode* leaf : mail[0].Leaves()) images += leaf->ContentId.empty() ? 0 : 1;
    EXPECT_EQ(images, 20u);
}

TEST_F(OutputLimitTest, LimitsThatAreNotWholeNumbersAreRefusedByName) {
    SendMailArguments a = Request();
    a.Query = "select name from fruit";
    for (const char* key : {"MaxMessageBytes", "MaxInlineImages"}) {
        for (const char* value : {"-1", "1.5", "lots"}) {
            Limit(std::string(key) + "=" + value + "\r\n");
            const PelloraError failure = FailureOf([&] { install.Send(a); });
            EXPECT_EQ(failure.Number(), kErrorBadOutputLimit) << key << "=" << value;
            EXPECT_NE(failure.Description().find(std::string("Parameter ") + key + " needs to be a whole number"),
                      std::string::npos)
                << failure.Description();
        }
    }
    EXPECT_TRUE(install.PickedUp().empty());
}

}  // namespace
}  // namespace pellora::test
