// Charts of a statement's meta data in a real request over a SQLite file,
// delivered to the pickup folder and read back as MIME.
#include "RequestTestSupport.h"

#include "common/TextTools.h"
#include "server/format/FormatErrors.h"
#include "server/results/ResultErrors.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

// Width and height from a PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::string& png) {
    // The 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type and 4 each for
    // width and height. The length is tested first, so the reads below stay inside the string.
    // Anything else yields 0 by 0, which fails the caller's comparison.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // PNG stores integers with the high byte first. The cast to unsigned char matters where char
    // is signed: 1000 is 00 00 03 E8, and E8 would otherwise widen to a negative number and spoil
    // the upper bits.
    auto at = [&](std::size_t i) {
        return (std::uint32_t{static_cast<unsigned char>(png[i])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(png[i + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(png[i + 2])} << 8) | static_cast<unsigned char>(png[i + 3]);
    };
    return {at(16), at(20)};
}

class ChartMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One text column serves as the category, two numeric columns can be drawn, and note is
        // text that a chart cannot plot. The tests rely on this mix for the default columns and
        // for the refusals.
        install.RunSql("create table sales(region text, amount numeric(10,2), cost integer, note text);"
                       "insert into sales values('North', 1200.5, 800, 'a'), ('South', 950, 700, 'b'),"
                       "('East', 1800, 1000, 'c');");
        // A limit of 1 lets a single chart through and makes a second one fail, which the last
        // test uses.
        install.WriteSettings(SqlSection("MaxInlineImages=1\r\n") + PickupSection());
    }

    // The title and the chart element travel in an SQL comment ahead of the select, so the
    // database ignores them while the request reads them. {Query1} marks where the result goes in
    // the message.
    SendMailArguments Charted(const std::string& element) const {
        SendMailArguments a = Request("<p>Report</p>{Query1}");
        a.MessageFormat = "html";
        a.Query = "/*<title>Sales by region</title>" + element + "*/ select region, amount, cost, note from sales";
        return a;
    }

    RequestInstallation install;
};

TEST_F(ChartMailTest, HtmlMailCarriesTheChartAsAnInlinePngAboveTheTable) {
    ASSERT_EQ(install.Send(Charted("<chart type='column' width='500' height='250'/>")), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    const MimeNode* png = mail[0].Find("image/png");
    ASSERT_NE(png, nullptr) << mail[0].Structure();
    // The picture has twice the pixels of its displayed size: 500 by 250 in the element becomes
    // 1000 by 500 in the file, while the img tag below keeps 500 and 250.
    EXPECT_EQ(PngSize(png->Body), (std::pair<std::uint32_t, std::uint32_t>{1000, 500}));
    const std::string html = BodyText(*mail[0].Find("text/html"));
    // The header wraps the id in angle brackets, but a cid: address is written without them.
    const std::string cid(Trim(png->ContentId, "<>"));
    // The element names no columns, so the alt text shows the defaults: region as category, and
    // amount and cost as series, with note left out.
    const std::size_t image = html.find("<img src='cid:" + cid + "' width=500 height=250 alt=\"Column chart of amount "
                                        "and cost by region, 3 categories: North amount 1,200.5, cost 800;");
    ASSERT_NE(image, std::string::npos) << html;
    EXPECT_LT(html.find("Sales by region"), image);
    EXPECT_LT(image, html.find("<table class=PLRQuery id=PLRQuery1 cellspacing=0>"));
    // The plain-text alternative keeps the table and says what the picture shows.
    const std::string text = BodyText(*mail[0].Find("text/plain"));
    EXPECT_NE(text.find("Column chart of amount and cost"), std::string::npos) << text;
    EXPECT_NE(text.find("South"), std::string::npos) << text;
    EXPECT_TRUE(install.TempLeftovers().empty());
}

TEST_F(ChartMailTest, WithoutTheTableOnlyTheTextAlternativeKeepsTheRows) {
    ASSERT_EQ(install.Send(Charted("<chart type='pie' y='cost' table='no'/>")), ResultList{"Mail sent"});
    const std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    // Without width and height the picture is 1280 by 720, which is 640 by 360 at the doubled
    // resolution.
    EXPECT_EQ(PngSize(mail[0].Find("image/png")->Body), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    const std::string html = BodyText(*mail[0].Find("text/html"));
    // The table stays in the HTML but is hidden twice: display:none for most mail programs and
    // mso-hide:all for Outlook.
    EXPECT_NE(html.find("<table class=PLRQuery id=PLRQuery1 hidden style='display:none;mso-hide:all' cellspacing=0>"),
              std::string::npos)
        << html;
    EXPECT_NE(BodyText(*mail[0].Find("text/plain")).find("East"), std::string::npos);
}

TEST_F(ChartMailTest, TheHtmlAttachmentCarriesItTooAndOtherFormatsIgnoreIt) {
    SendMailArguments attached = Charted("<chart type='line'/>");
    attached.AttachResults = true;
    attached.AttachmentFormat = "html";
    ASSERT_EQ(install.Send(attached), ResultList{"Mail sent"});
    std::vector<MimeNode> mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_NE(mail[0].Find("image/png"), nullptr) << mail[0].Structure();

    SendMailArguments text = Charted("<chart type='line'/>");
    text.MessageFormat = "text";
    ASSERT_EQ(install.Send(text), ResultList{"Mail sent"});
    // The count of one below holds only if the first mail was removed from the pickup folder when
    // it was taken.
    mail = install.TakePickedUp();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].Find("image/png"), nullptr) << mail[0].Structure();
}

TEST_F(ChartMailTest, ChartsThatCannotBeDrawnFailAtExecSql) {
    struct Case {
        std::string element;
        std::int32_t number;
        const char* says;
    };
    // The two numbers separate an element that is wrong by itself, such as an unknown type, from
    // one that is well formed but does not fit the columns of the result.
    const Case cases[] = {
        {"<chart type='radar'/>", kErrorBadChartElement, "The chart element of statement 1 has an unknown type"},
        {"<chart type='bar' x='country'/>", kErrorChartData,
         "The chart of statement 1 names a column \"country\" in attribute x that its result does not have."},
        {"<chart type='bar' y='note'/>", kErrorChartData,
         "The chart of statement 1 names column \"note\" in attribute y, which holds no numbers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const PelloraError failure = FailureOf([&] { install.Send(Charted(c.element)); });
        EXPECT_EQ(failure.Number(), c.number);
        EXPECT_TRUE(failure.Source().ends_with("t:Exec SQL")) << failure.Source();
        EXPECT_NE(failure.Description().find(c.says), std::string::npos) << failure.Description();
        // Checked for each case, so a bad chart neither sends a mail without its picture nor
        // leaves temporary files behind.
        EXPECT_TRUE(install.PickedUp().empty());
        EXPECT_TRUE(install.TempLeftovers().empty());
    }
    // More rows than a chart shows.
    SendMailArguments many = Request("{Query1}");
    many.MessageFormat = "html";
    // The recursion starts at 1 and adds a row while i is below 501, so it ends with 501 rows, one
    // more than the limit.
    many.Query = "/*<chart type='column'/>*/ with recursive n(i) as (select 1 union all select i + 1 from n "
                 "where i < 501) select i, i * 2 as twice from n";
    const PelloraError tooMany = FailureOf([&] { install.Send(many); });
    EXPECT_EQ(tooMany.Number(), kErrorChartData);
    EXPECT_NE(tooMany.Description().find("is a column of 501 rows; it shows at most 500 categories."),
              std::string::npos)
        << tooMany.Description();
}

TEST_F(ChartMailTest, CountedByMaxInlineImagesAndMaxMessageBytes) {
    SendMailArguments two = Charted("<chart type='bar'/>");
    // Each statement carries its own comment with its own chart, so this request has two pictures
    // against the limit of 1 from SetUp.
    two.Query += "; /*<chart type='area'/>*/ select region, cost from sales";
    const PelloraError images = FailureOf([&] { install.Send(two); });
    EXPECT_EQ(images.Number(), kErrorTooManyInlineImages);
    install.WriteSettings(SqlSection("MaxMessageBytes=20000\r\n") + PickupSection());
    // A single chart stays within the image limit, so the failure here can only come from the
    // bytes of this large picture.
    const PelloraError bytes = FailureOf([&] { install.Send(Charted("<chart type='bar' width='1600' height='1200'/>")); });
    EXPECT_EQ(bytes.Number(), kErrorMessageTooLarge);
    EXPECT_TRUE(install.PickedUp().empty());
}

}  // namespace
}  // namespace pellora::test
