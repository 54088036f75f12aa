// What became of each task of a batch, kept in its attributes of Queue.xml:
// waiting, sent ("status", as before), or failed with its error, its
// attempts and, for a failure that may pass (a server out of reach, a 4xx
// reply), when it is tried again. Written after every digest, so a run that
// is killed resumes where it stopped.
#pragma once

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "server/queue/QueueTimes.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pellora {

enum class TaskState { Waiting, Sent, Failed };

struct TaskFailure {
    std::int32_t Number = 0;
    std::string Description;
    std::string Date;
    int Attempts = 0;
    bool Permanent = false;             // not tried again by itself
    std::optional<LocalTime> RetryAt;  // when it is
};

// QueueRetries and QueueRetryMinutes of [ADMIN:Pellora]: how often a failure
// that may pass is tried again, the first wait (doubled each time, never
// past kMaxQueueRetryMinutes).
struct RetryPolicy {
    int Retries = 3;
    int Minutes = 5;
};
inline constexpr int kMaxQueueRetries = 100;
inline constexpr int kMaxQueueRetryMinutes = 7 * 24 * 60;

// Raises kErrorBadQueueSetting for a value that is not a whole number in range.
RetryPolicy ReadRetryPolicy(const InstallFolder& home);

TaskState StateOf(const pugi::xml_node& task);
std::optional<TaskFailure> FailureOf(const pugi::xml_node& task);

// "Emailed on " + the time, and no failure left.
void MarkSent(pugi::xml_node task, LocalTime now);
// The failure, one more attempt, and when to try again if it may pass.
void MarkFailed(pugi::xml_node task, const PelloraError& failure, LocalTime now, const RetryPolicy& policy);
// Forgets the failure, so the next run tries the task as if new.
void ClearFailure(pugi::xml_node task);

// A server's 5xx reply, or a fault of the digest itself (its files, its
// addresses, its size, the settings): trying again cannot help.
bool IsPermanentFailure(const PelloraError& failure);

// True while a task of the batch is not sent.
bool HasUnsentTask(const pugi::xml_node& batch);

// The earliest retry time of the batch's failed tasks.
std::optional<LocalTime> NextRetryOf(const pugi::xml_node& batch);

// The left part of the digest's Message-ID: from the batch and the task's
// first unit, the same on every attempt.
std::string DigestMessageIdLeft(const pugi::xml_node& batch, const pugi::xml_node& task);

}  // namespace pellora
