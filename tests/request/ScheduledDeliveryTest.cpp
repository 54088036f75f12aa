// Queued batches delivered by the queue runner pelrun, by `pellora queue
// run-due`, and by a real atd job, each leaving its entry in Logs/pelrun.log.
#include "RequestTestSupport.h"

#include "server/queue/Queue.h"
#include "server/schedule/AtScheduler.h"
#include "server/schedule/ScheduleBatchStarter.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// Queues requests inside the test process and has a separate program deliver them: pelrun, the
// pellora command line, or sh running the script of an atd job. The two sides share only the files
// of the installation folder, so each test judges a run by its exit code, the text of Queue.xml,
// the mail that arrived and the lines added to the log. Output of the started programs goes to a
// second scratch folder, which keeps it out of the installation.
class ScheduledDeliveryTest : public ::testing::Test {
protected:
    std::string QueueFileText() const { return ReadFile(install.Home() / "Queue.xml"); }

    void QueueTo(const std::string& queue, const std::string& subject) const {
        SendMailArguments a = Request("Body of " + subject);
        a.Subject = subject;
        a.Queue = queue;
        // ASSERT leaves only this helper, not the calling test, which goes on with the failure
        // recorded.
        ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});
    }

    // Gives a named batch a run time, as if it had been scheduled for it.
    void ScheduleBatch(const std::string& name, const std::string& id, const std::string& extra = {}) const {
        // The batch must already be queued under `name`: if the attribute is not found, replace
        // throws std::out_of_range. `extra` lands directly behind the closing quote, so it has to
        // begin with a space, as in runat="2020-01-01 09-00" error="SMTP down".
        std::string text = QueueFileText();
        const std::string from = "runat=\"" + name + "\"";
        text.replace(text.find(from), from.size(), "runat=\"" + id + "\"" + extra);
        install.Scratch().Write("home/Queue.xml", text);
    }

    ProgramRun Pelrun(std::vector<std::string> args) const {
        // The program's path goes first because RunProgramIn starts the first element; the
        // arguments follow unchanged, so a test controls how an ID is split into words.
        args.insert(args.begin(), PELRUN_EXECUTABLE);
        return RunProgramIn(args, install.Home(), output);
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream text(ReadFile(install.Home() / "Logs/pelrun.log"));
        // One entry is one line, since line breaks inside an entry are written escaped; the line
        // feed that ends the file adds no empty entry.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    RequestInstallation install;
    TempFolder output;
};

TEST_F(ScheduledDeliveryTest, PelrunDeliversTheBatchItIsGivenAndLogsEachOutcome) {
    QueueTo("month end", "Sales");
    const std::string queued = QueueFileText();

    const ProgramRun missing = Pelrun({});
    // Exit code 2 stands for a run that delivered nothing because of an error, here a missing ID
    // and further down an ID whose batch is already gone.
    EXPECT_EQ(missing.ExitCode, 2);
    EXPECT_EQ(QueueFileText(), queued);  // the queue was not touched

    // The whole command line is the ID, however the words arrive.
    const ProgramRun processed = Pelrun({"month", "end"});
    EXPECT_EQ(processed.ExitCode, 0) << processed.Err;
    EXPECT_EQ(install.TakePickedUp().size(), 1u);
    EXPECT_EQ(QueueFileText().find("month end"), std::string::npos);

    const ProgramRun gone = Pelrun({"month end"});
    EXPECT_EQ(gone.ExitCode, 2);

    const std::vector<std::string> lines = LogLines();
    // Three runs, one entry each, in the order of the runs. ASSERT, because the loop below uses
    // the line's index to pick the expected entry.
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        const char* Type;
        const char* EventId;
        const char* Text;
    } expected[] = {
        {"Error", "0xE0000003", "Pellora, Pelrun produced an error. BatchID parameter not provided"},
        {"Information", "0x60000001", "Email queue ID month end has been processed."},
        {"Error", "0xE0000003",
         "Pellora, Pelrun produced an error. Queue file does not have a batch with ID month end BatchID month end."},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i].Type), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(expected[i].EventId), std::string::npos) << lines[i];
        // Type and event ID may stand anywhere in the line, but the text must end it, so nothing
        // may follow the message.
        EXPECT_TRUE(lines[i].ends_with(expected[i].Text)) << lines[i];
    }
    // The log may be read and written by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(install.Home() / "Logs/pelrun.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Two copy addresses refused in "continue" mode: the digest goes to the
// others, and the warning entry lists both refusals and the outcome.
TEST_F(ScheduledDeliveryTest, PelrunWarnsWithEveryRefusedAddress) {
    SmtpServerOptions options;
    options.RefusedRecipients = {"bad1@example.com", "bad2@example.com"};
    SmtpServer server(options);
    install.WriteSettings(SqlSection({}, "Primary") + SmtpSection("Primary", server.Port()));
    SendMailArguments a = Request("Body");
    a.CopyRecipients = "bad1@example.com;good@example.com;bad2@example.com";
    a.ExceptionMode = "continue";
    a.Queue = "nightly";
    ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});

    const ProgramRun run = Pelrun({"nightly"});
    // Exit code 1 lies between success (0) and failure (2): the digest went out, but not to every
    // address.
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_EQ(server.Messages().size(), 1u);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find("Warning"), std::string::npos) << line;
    EXPECT_NE(line.find("0xA0000002"), std::string::npos) << line;
    // CR LF stand escaped in the file: each result line follows its own.
    EXPECT_NE(line.find("Email queue ID nightly has been processed with errors. \\r\\n\\r\\nError emailing to "
                        "bad1@example.com. "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\\r\\nError emailing to bad2@example.com. "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\\r\\nQueue processed with errors")) << line;
}

TEST_F(ScheduledDeliveryTest, RunDueDeliversWhatCameDueAndLeavesFailedAndLaterBatches) {
    QueueTo("due", "Sales");
    QueueTo("failed", "Stock");
    QueueTo("later", "Staff");
    // Two batches lie in the past and one far ahead. The second past one already carries an error,
    // so the date alone would make it due and only the error holds it back.
    ScheduleBatch("due", "2020-01-01 08-00");
    ScheduleBatch("failed", "2020-01-01 09-00", " error=\"SMTP down\" errordate=\"1/1/2020 9:00:00 AM\"");
    ScheduleBatch("later", "2099-01-01 08-00");

    const ProgramRun run = RunPellora({"--home", install.Home().string(), "queue", "run-due"}, install.Home(), output);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // One line per delivered batch, its ID before the text that pelrun also logs; the failed and
    // the later batch are not mentioned.
    EXPECT_EQ(run.Out, "2020-01-01 08-00: Email queue ID 2020-01-01 08-00 has been processed.\n");
    EXPECT_EQ(install.TakePickedUp().size(), 1u);
    const std::string queue = QueueFileText();
    EXPECT_EQ(queue.find("2020-01-01 08-00"), std::string::npos);
    EXPECT_NE(queue.find("2020-01-01 09-00"), std::string::npos);
    EXPECT_NE(queue.find("2099-01-01 08-00"), std::string::npos);
    EXPECT_EQ(LogLines().size(), 1u);

    const ProgramRun again = RunPellora({"--home", install.Home().string(), "queue", "run-due"}, install.Home(), output);
    // The failed batch is still in the file with a past run time, yet it does not count as due.
    EXPECT_EQ(again.Out, "No batch is due.\n");
}

// Requests for one run time with Scheduler=at: one atd job, whose script,
// run as atd would run it, delivers the digest.
TEST_F(ScheduledDeliveryTest, AnAtdJobPerBatchRunsPelrunForIt) {
    if (!fs::exists("/run/atd.pid"))
        GTEST_SKIP() << "atd is not running (or at is not installed): scripts/start-atd starts it as root.";
    SmtpServer server;
    install.WriteSettings(SqlSection({}, "Primary") + SmtpSection("Primary", server.Port()));
    std::string ini = ReadFile(install.Home() / "Pellora.ini");
    ini.replace(ini.find("Scheduler=serve"), 15, "Scheduler=at");
    install.Scratch().Write("home/Pellora.ini", ini);
    fs::copy_file(PELRUN_EXECUTABLE, install.Home() / "pelrun");  // where the job looks for it here

    const std::string runAt = "12/31/2098 11:59 PM";
    const std::string id = "2098-12-31 23-59";
    const JobKey job = BatchJobKey(id, InstallFolder(install.Home()));
    AtScheduler atd;
    struct JobRemover {
        AtScheduler& Atd;
        JobKey Name;
        ~JobRemover() { Atd.Remove(Name); }
    } remover{atd, job};

    for (const char* subject : {"Sales", "Stock", "Staff"}) QueueTo(runAt, subject);
    const auto jobs = atd.JobsNamed(job);
    ASSERT_EQ(jobs.size(), 1u);
    const std::string script = jobs[0].second;
    EXPECT_NE(script.find("pelrun"), std::string::npos) << script;

    // The job's own text, run by sh in the folder atd would start it in.
    const fs::path scriptFile = output.Write("job.sh", script);
    const ProgramRun ran = RunProgramIn({"/bin/sh", scriptFile.string()}, "/", output);
    EXPECT_EQ(ran.ExitCode, 0) << ran.Err;
    const std::vector<ReceivedMessage> mail = server.Messages();
    ASSERT_EQ(mail.size(), 1u);
    const std::string body = BodyText(*BodyPart(mail[0].Message));
    for (const char* subject : {"Body of Sales", "Body of Stock", "Body of Staff"})
        EXPECT_NE(body.find(subject), std::string::npos) << body;
    EXPECT_EQ(QueueFileText().find(id), std::string::npos);
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_TRUE(LogLines()[0].ends_with("Email queue ID " + id + " has been processed."));
}

// With atd, a failure that may pass gets a job of its own for its retry:
// the batch's job may still be running when it asks for one.
TEST_F(ScheduledDeliveryTest, ARetryGetsAnAtdJobOfItsOwn) {
    if (!fs::exists("/run/atd.pid"))
        GTEST_SKIP() << "atd is not running (or at is not installed): scripts/start-atd starts it as root.";
    RefusingPort down;
    install.Scratch().Write("home/Pellora.ini", "[ADMIN:Pellora]\r\nDebug=false\r\nScheduler=at\r\n"
                                                "QueueRetryMinutes=1\r\n\r\n" +
                                                    SqlSection({}, "Primary") + SmtpSection("Primary", down.Port()));
    SendMailArguments a = Request("Body");
    a.Queue = "nightly";
    a.ExceptionMode = "continue";
    ASSERT_EQ(install.Send(a), ResultList{"Mail Queued"});

    const InstallFolder home(install.Home());
    // Far ahead, so the job never comes due while it exists.
    const LocalTime now = LocalTime(std::chrono::local_days(std::chrono::year(2098) / 12 / 31)) + std::chrono::hours(12);
    const JobKey retry{RetryJobName("nightly", home), {}, {}};
    AtScheduler atd;
    struct JobRemover {
        AtScheduler& Atd;
        JobKey Key;
        ~JobRemover() { Atd.Remove(Key); }
    } remover{atd, retry};

    EXPECT_EQ(Queue(home, [now] { return now; }, MakeRetryStarter(home)).ProcessQueue("nightly").back(),
              "Queue processed with errors");
    const auto jobs = atd.JobsNamed(retry);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0].second.find("pelrun"), std::string::npos) << jobs[0].second;
    EXPECT_NE(jobs[0].second.find("nightly"), std::string::npos) << jobs[0].second;

    // The next failure's retry takes the place of this one.
    Queue(home, [now] { return now + std::chrono::minutes(1); }, MakeRetryStarter(home)).ProcessQueue("nightly");
    const auto replaced = atd.JobsNamed(retry);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0].first, jobs[0].first);

    // Once the digest went, no retry job is left to run pelrun for a batch that is done.
    const SmtpServer up;
    install.Scratch().Write("home/Pellora.ini", "[ADMIN:Pellora]\r\nDebug=false\r\nScheduler=at\r\n\r\n" +
                                                    SqlSection({}, "Primary") + SmtpSection("Primary", up.Port()));
    EXPECT_EQ(Queue(home, [now] { return now + std::chrono::minutes(2); }, MakeRetryStarter(home)).ProcessQueue("nightly"),
              ResultList{"Queue processed"});
    EXPECT_EQ(up.Accepted(), 1);
    EXPECT_TRUE(atd.JobsNamed(retry).empty());
}

}  // namespace
}  // namespace pellora::test
