/*
 * Stores the outcome of a delivery attempt in a task's XML attributes and reads it back as a
 * state, a failure or a retry time. A failed attempt goes through MarkFailed, which uses
 * IsPermanentFailure and the retry policy to decide whether to write a retry time; NextRetryOf
 * later finds the earliest one in a batch. The attributes are the only state, and saving the
 * changed document is left to the caller.
 */
#include "server/queue/TaskState.h"

#include "common/HexText.h"
#include "common/Patterns.h"
#include "common/TextTools.h"
#include "server/mail/MailErrors.h"
#include "server/queue/AdminNumber.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/settings/INIFile.h"

#include <cctype>
#include <charconv>
#include <string_view>

namespace pellora {
namespace {

// Must name each attribute MarkFailed writes: one missing here would survive ClearFailure and stay
// on a sent task.
constexpr const char* kFailureAttributes[] = {"error", "errornumber", "errordate", "attempts", "permanent", "retryat"};

// A missing, empty or overflowing value gives 0, and so does trailing text: "3" gives 3, "3x"
// gives 0.
int WholeNumber(const pugi::xml_node& node, const char* name) {
    const std::string_view text = node.attribute(name).value();
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

RetryPolicy ReadRetryPolicy(const InstallFolder& home) {
    INIFile admin(home);
    admin.LoadAdminIni();
    RetryPolicy policy;
    // 0 retries is allowed and makes the first failure permanent, since MarkFailed then finds 1
    // attempt > 0.
    policy.Retries = static_cast<int>(
        AdminWholeNumber(admin, "QueueRetries", policy.Retries, 0, kMaxQueueRetries, kErrorBadQueueSetting));
    policy.Minutes = static_cast<int>(AdminWholeNumber(admin, "QueueRetryMinutes", policy.Minutes, 1,
                                                       kMaxQueueRetryMinutes, kErrorBadQueueSetting));
    return policy;
}

TaskState StateOf(const pugi::xml_node& task) {
    // Tested first, so a sent task stays sent whatever else it carries; an empty status does not
    // count.
    if (!std::string_view(task.attribute("status").value()).empty()) return TaskState::Sent;
    // Presence decides, so a failure with an empty description is still a failure.
    if (task.attribute("error")) return TaskState::Failed;
    return TaskState::Waiting;
}

std::optional<TaskFailure> FailureOf(const pugi::xml_node& task) {
    if (StateOf(task) != TaskState::Failed) return std::nullopt;
    TaskFailure failure;
    failure.Number = WholeNumber(task, "errornumber");
    failure.Description = task.attribute("error").value();
    failure.Date = task.attribute("errordate").value();
    failure.Attempts = WholeNumber(task, "attempts");
    failure.Permanent = std::string_view(task.attribute("permanent").value()) == "1";
    failure.RetryAt = ParseBatchId(task.attribute("retryat").value());
    return failure;
}

void ClearFailure(pugi::xml_node task) {
    for (const char* name : kFailureAttributes) task.remove_attribute(name);
}

void MarkSent(pugi::xml_node task, LocalTime now) {
    ClearFailure(task);
    SetAttribute(task, "status", "Emailed on " + GeneralDateTime(now));
}

void MarkFailed(pugi::xml_node task, const PelloraError& failure, LocalTime now, const RetryPolicy& policy) {
    // Read before ClearFailure, which removes the old count.
    const int attempts = WholeNumber(task, "attempts") + 1;
    ClearFailure(task);
    SetAttribute(task, "error", failure.Description());
    SetAttribute(task, "errornumber", std::to_string(failure.Number()));
    SetAttribute(task, "errordate", GeneralDateTime(now));
    SetAttribute(task, "attempts", std::to_string(attempts));
    // With 3 retries the first three failures get a retry time; the fourth (4 > 3) is final and is
    // left without a retryat.
    if (IsPermanentFailure(failure) || attempts > policy.Retries) {
        SetAttribute(task, "permanent", "1");
        return;
    }
    // 5, 10, 20 ... minutes, never more than a week, rounded up to a whole minute of a batch time.
    const auto doubled = std::chrono::minutes(policy.Minutes) * (1LL << std::min(attempts - 1, 20));
    // With 5 minutes the twelfth failure would wait 5 * 2048 = 10240 minutes, so it is cut to
    // 10080.
    const auto wait = std::min<std::chrono::minutes>(doubled, std::chrono::minutes(kMaxQueueRetryMinutes));
    const LocalTime at = std::chrono::ceil<std::chrono::minutes>(now + wait);
    SetAttribute(task, "retryat", BatchId(at));
}

bool IsPermanentFailure(const PelloraError& failure) {
    const std::int32_t number = failure.Number();
    // Only these two errors may pass with time, and then only if the text quotes no 5xx reply.
    if (number != kMailSubmissionRefused && number != kMailLibraryFailure) return true;
    // A reply quoted after ": " ("refused the recipient x: 550 5.1.1 ..."): the
    // server will say the same again. A port number is no reply.
    return IsMatch("(^|: )5[0-9][0-9]([ -]|$)", failure.Description());
}

// A permanently failed task still counts as unsent; a batch without tasks gives false.
bool HasUnsentTask(const pugi::xml_node& batch) {
    for (const pugi::xml_node task : batch.children("task"))
        if (StateOf(task) != TaskState::Sent) return true;
    return false;
}

std::optional<LocalTime> NextRetryOf(const pugi::xml_node& batch) {
    std::optional<LocalTime> next;
    for (const pugi::xml_node task : batch.children("task")) {
        const std::optional<TaskFailure> failure = FailureOf(task);
        // Failures without a retry time are skipped, so the result is empty when none has one.
        if (failure && failure->RetryAt && (!next || *failure->RetryAt < *next)) next = failure->RetryAt;
    }
    return next;
}

std::string DigestMessageIdLeft(const pugi::xml_node& batch, const pugi::xml_node& task) {
    std::string unit;
    for (const char c : std::string_view(task.child("unit").attribute("guid").value()))
        if (std::isxdigit(static_cast<unsigned char>(c)) || c == '-') unit += static_cast<char>(std::tolower(c));
    // The line breaks keep the hashed fields apart: "ab" + "c" and "a" + "bc" would otherwise give
    // the same text.
    return "pellora.digest." + NameHash(batch.attribute("runat").value()) + "." +
           NameHash(std::string(task.attribute("recipient").value()) + "\n" + task.attribute("title").value() +
                    "\n" + task.attribute("fromaddress").value()) +
           (unit.empty() ? "" : "." + unit);
}

}  // namespace pellora
