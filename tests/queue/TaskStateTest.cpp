// What the queue makes of a failed digest: whether trying again can help,
// and when it is tried.
#include "common/Error.h"
#include "server/queue/TaskState.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace pellora::test {
namespace {

// Error 50039 appears with both outcomes, so the number alone cannot decide and the text of the
// description counts. The replies 550 and 535 are final, while 451 and a failed connection may
// pass. The port 587 in the connection message begins with a 5 too, but must not be taken for a
// final reply.
TEST(TaskStateTest, OnlyFailuresThatMayPassAreTriedAgain) {
    const struct {
        std::int32_t Number;
        const char* Description;
        bool Permanent;
    } cases[] = {
        {50039, "Error emailing to a@x. The SMTP server h:25 refused the recipient a@x: 550 5.1.1 no such user.", true},
        {50039, "Error emailing to a@x. The SMTP server h:25 refused the login of user u: 535 5.7.8 bad.", true},
        {50039, "Error emailing to a@x. The SMTP server h:25 refused the recipient a@x: 451 4.7.1 greylisted.", false},
        {50039, "Error emailing to a@x. The SMTP server h:587 refused the connection or could not be reached: "
                "Failed to connect to h port 587 after 3 ms.",
         false},
        {50037, "GMime could not write the message.", false},
        {50704, "Cannot find file /x/Temp/{G}/message.xml", true},
        {50032, "The To address \"bad\" is not a valid e-mail address.", true},
        {50506, "The digest for a@x is larger than the limit of 10 bytes (setting MaxMessageBytes).", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPermanentFailure(PelloraError(c.Number, "s", c.Description)), c.Permanent) << c.Description;
}

// The first wait is half the maximum, the second doubles to the maximum, and the third would be
// twice the maximum but is held there.
TEST(TaskStateTest, TheWaitDoublesAndNeverPassesAWeek) {
    pugi::xml_document document;
    pugi::xml_node task = document.append_child("task");
    const RetryPolicy policy{10, kMaxQueueRetryMinutes / 2};
    const LocalTime now = LocalTime(std::chrono::local_days(std::chrono::year(2027) / 1 / 4)) + std::chrono::hours(9);
    const PelloraError unreachable(50039, "s", "The SMTP server h:25 refused the connection or could not be reached.");
    const std::chrono::minutes expected[] = {std::chrono::minutes(kMaxQueueRetryMinutes / 2),
                                             std::chrono::minutes(kMaxQueueRetryMinutes),
                                             std::chrono::minutes(kMaxQueueRetryMinutes)};
    for (const std::chrono::minutes wait : expected) {
        // The attempts add up on the same task node. now stays fixed, so each retry time is that
        // one moment plus the wait for the attempt.
        MarkFailed(task, unreachable, now, policy);
        const std::optional<TaskFailure> failure = FailureOf(task);
        // Fatal, because the next line dereferences both optionals.
        ASSERT_TRUE(failure && failure->RetryAt);
        EXPECT_EQ(*failure->RetryAt, now + wait);
    }
    EXPECT_EQ(FailureOf(task)->Attempts, 3);
    // Success must also remove the error text left by the failures before it.
    MarkSent(task, now);
    EXPECT_EQ(StateOf(task), TaskState::Sent);
    EXPECT_FALSE(task.attribute("error"));
}

}  // namespace
}  // namespace pellora::test
