/*
 * Checks the messages that validation gives for queue, mail, SQL and admin sections, and then for
 * the whole model. Each test starts from a loaded model with one valid queue and an admin account
 * whose password is empty. A test edits settings in memory, calls a validator and compares the
 * text left in ValidationError. Nothing is saved, so the files stay as the constructor wrote them.
 * The admin check depends on the queues present, which makes the order of calls matter in the
 * tests that delete one.
 */
#include "ModelFixture.h"

#include <gtest/gtest.h>

namespace pellora::config {
namespace {

class ModelValidateTest : public test::ModelFixture, public ::testing::Test {
protected:
    // The files must exist before Loaded() reads them. The blank SchedulerPassword is deliberate:
    // it makes the admin check fail as long as queue Q exists.
    ModelValidateTest() {
        WriteSettings("[ADMIN:Pellora]\nSchedulerUsername=u\nSchedulerPassword=\n");
        WriteQueue("defaultQUEUE.xml");
        WriteQueue("Q.xml");
        ini_ = Loaded();
    }
    // Looks the section up on each call and dereferences the result, so it must not be called once
    // Q has been deleted.
    Section& Queue() { return *ini_->GetSection("Q"); }

    std::unique_ptr<Ini> ini_;
};

TEST_F(ModelValidateTest, QueueMessagesReadNewestFirst) {
    EXPECT_TRUE(Queue().ValidateQueueSettings());
    Queue().SetValue("every", "x");
    Queue().SetValue("frequency", "weekly");
    Queue().SetValue("starttime", "noon");
    EXPECT_FALSE(Queue().ValidateQueueSettings());
    // Every is checked first and the start time last, and each new message goes in front of the
    // earlier ones, so the text runs in reverse order of the checks.
    EXPECT_EQ(Queue().ValidationError,
              "- The Starting At field has an invalid value\r\n"
              "- Weekly frequency is selected, but no days have been specified\r\n"
              "- The field Every must be a number\r\n");
}

TEST_F(ModelValidateTest, EachQueueCheckGivesItsMessage) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        std::string message;  // empty: valid
    };
    // A row changes only what its check needs. Dates are month first, so 14/3/2005 fails for
    // having no month 14, while 3/14/2005 passes. The end date is looked at only when hasenddate
    // is 1, and an end date equal to the start date is valid. Occursevery must be whole, so 1.5 is
    // refused. An empty queuebydefault counts as no default and asks for no servers.
    const Case cases[] = {
        {{{"every", "0"}}, "- The field Every must be a number"},  // the schedule divides by it
        {{{"frequency", "weekly"}, {"days", "someday"}}, "- Weekly frequency is selected, but no days have been specified"},
        {{{"frequency", "weekly"}, {"days", "monday,friday"}}, ""},
        {{{"queuebydefault", "filter"}, {"queuebydefaultservers", "S"}},
         "- You chose to queue by default based on a filter but the filter is empty"},
        {{{"queuebydefault", "all"}}, "- You chose to queue by default but did not specify what servers the queue should apply to"},
        {{{"queuebydefault", ""}}, ""},
        {{{"occurstype", "every"}, {"occursevery", "1.5"}}, "- The daily frequency field Every must be a number"},
        {{{"occurstype", "every"}, {"span", ""}}, "- The daily frequency time span must be provided"},
        {{{"occursonce", "soon"}}, "- Occurs once value should be a date"},
        {{{"occursonce", "3/14/2005 8:00 AM"}}, ""},
        {{{"endtime", "25:00"}}, "- The Ending At field has an invalid value"},
        {{{"startdate", "14/3/2005"}}, "- The Start Date field has an invalid value"},
        {{{"hasenddate", "1"}, {"enddate", "never"}}, "- The End Date field has an invalid value"},
        {{{"hasenddate", "1"}, {"startdate", "3/15/2005"}, {"enddate", "3/14/2005"}},
         "- The End Date occurs before the Start Date"},
        {{{"hasenddate", "1"}, {"startdate", "3/14/2005"}, {"enddate", "3/14/2005"}}, ""},
    };
    for (const Case& c : cases) {
        // Restores the loaded definition, so a row is judged on its own values and not on those
        // left by the row before.
        Queue().RollBack();
        for (const auto& [name, value] : c.values) Queue().SetValue(name, value);
        EXPECT_EQ(Queue().ValidateQueueSettings(), c.message.empty()) << c.message;
        // Each call replaces the previous text: a valid row must leave ValidationError empty even
        // after a failing one.
        EXPECT_EQ(Queue().ValidationError, c.message.empty() ? "" : c.message + "\r\n");
    }
}

TEST_F(ModelValidateTest, MailSqlAndAdminChecks) {
    Section& mail = ini_->Add("MAIL:m", SectionType::Mail);
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        std::string messages;
    };
    // The fixture's own folder serves as a pickup folder that exists; adding /none gives a path
    // that does not.
    const std::string pickup = folder_.Path().string();
    const Case cases[] = {
        {{{"SendMethod", "2"}, {"RemoteServerPort", "x"}},
         "- Timeout must be a number\r\n- Sender's email must be provided\r\n"
         "- Remote Server Port must be a number. The most common value is 25\r\n- Remote Server Name must be provided\r\n"},
        {{{"SendMethod", "1"}, {"LocalMailPickupFolder", pickup + "/none"}, {"SenderEmail", "a@b"}, {"ConnectionTimeout", "5"}},
         "- Local Pickup Folder does not exist\r\n"},
        {{{"SendMethod", "1"}, {"LocalMailPickupFolder", pickup}, {"SenderEmail", "a@b"}, {"ConnectionTimeout", "5"},
          {"AuthenticationMethod", "2"}, {"Username", "\\user"}},
         "- When using NTLM authentication, domain must be provided\r\n"},
        {{{"SenderEmail", "a@b"}, {"ConnectionTimeout", "5"}, {"AuthenticationMethod", "2"}, {"Username", "dom\\"}},
         "- Username must be provided\r\n"},
        {{{"SenderEmail", "a@b"}, {"ConnectionTimeout", "5"}, {"AuthenticationMethod", "2"}, {"Username", "user"}},
         "- When using NTML authentication, both username and domain must be provided\r\n"},
        {{{"SenderEmail", "a@b"}, {"ConnectionTimeout", "5"}, {"AuthenticationMethod", "1"}}, "- Username must be provided\r\n"},
    };
    // The section was added rather than loaded, so there are no loaded values to roll back to. It
    // is emptied instead by deleting the first item until none is left.
    for (const Case& c : cases) {
        while (mail.Count() > 0) mail.Delete(mail.Item(1).Name);
        for (const auto& [name, value] : c.values) mail.SetValue(name, value);
        EXPECT_FALSE(mail.ValidateMailSettings());
        EXPECT_EQ(mail.ValidationError, c.messages);
    }

    Section& sql = ini_->Add("SQL:s", SectionType::Sql);
    sql.SetValue("ConnectionType", "Sql");
    EXPECT_FALSE(sql.ValidateSqlSettings());
    // Connection type Sql asks for a username; the Trusted section in the next test gets only the
    // mail server message.
    EXPECT_EQ(sql.ValidationError, "- Primary mail server must be provided\r\n- Username must be provided\r\n");

    // The scheduler account matters only while a queue exists.
    Section& admin = *ini_->GetSection("ADMIN:Pellora");
    EXPECT_FALSE(admin.ValidateAdminSettings());
    EXPECT_EQ(admin.ValidationError, "- Scheduler Password must be provided\r\n");
    // Q is the only queue, and deleting it takes effect for validation at once, without a save:
    // the same blank password now passes.
    ini_->Delete("Q");
    EXPECT_TRUE(admin.ValidateAdminSettings());
    EXPECT_TRUE(ini_->GetSection("Q|") == nullptr);
}

TEST_F(ModelValidateTest, IniGathersEachFailingSectionUnderItsName) {
    Queue().SetValue("every", "x");
    ini_->Add("SQL:s", SectionType::Sql).SetValue("ConnectionType", "Trusted");
    EXPECT_FALSE(ini_->Validate());
    // The blocks follow the model's section order, with the added SQL section last. Each starts
    // with a blank line and a heading, and the queue's heading gains a QUEUE: prefix that its
    // section name Q does not have.
    EXPECT_EQ(ini_->ValidationError(),
              "\r\nADMIN:Pellora\r\n- Scheduler Password must be provided\r\n"
              "\r\nQUEUE:Q\r\n- The field Every must be a number\r\n"
              "\r\nSQL:s\r\n- Primary mail server must be provided\r\n");
}

}  // namespace
}  // namespace pellora::config
