/*
 * Keeps running totals of answered requests in memory and writes them out as metrics text,
 * together with figures read from the mail queue at that moment. Count adds to the totals and
 * Render reads them under the same mutex, so one output never shows a half-counted request. The
 * queue is read after the mutex is released, so a slow queue file does not hold up Count.
 */
#include "server/http/ApiMetrics.h"

#include "server/http/ApiRoutes.h"
#include "server/mail/Mail.h"
#include "server/queue/Queue.h"
#include "server/queue/QueueListing.h"
#include "server/queue/ScheduleTask.h"

#include <chrono>
#include <exception>
#include <fmt/format.h>

namespace pellora {
namespace {

// Keeps the label to four values; a 304, for instance, becomes "other".
std::string StatusClass(int status) {
    if (status >= 200 && status < 300) return "2xx";
    if (status >= 400 && status < 500) return "4xx";
    if (status >= 500 && status < 600) return "5xx";
    return "other";
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Batches, units and the age of the longest waiting unit.
void RenderQueue(std::string& out, const InstallFolder& home) {
    std::size_t batches = 0;
    std::size_t units = 0;
    std::size_t failedBatches = 0;
    std::optional<LocalTime> oldest;
    bool readable = true;
    try {
        const std::unique_ptr<QueueStore> store = OpenQueueStore(home);
        for (const BatchSummary& batch : ListQueue(*store)) {
            ++batches;
            units += batch.Units();
            if (!batch.Error.empty()) ++failedBatches;
            if (batch.OldestUnit && (!oldest || *batch.OldestUnit < *oldest)) oldest = batch.OldestUnit;
        }
    } catch (const std::exception&) {
        // The figures keep what was gathered before the failure, 0 if the listing itself failed;
        // the readable gauge tells that apart from an empty queue.
        readable = false;
    }
    Header(out, "pellora_queue_readable", "gauge", "1 when the queue file could be read for these figures.");
    out += fmt::format("pellora_queue_readable {}\n", readable ? 1 : 0);
    Header(out, "pellora_queue_batches", "gauge", "Batches of queued mail waiting.");
    out += fmt::format("pellora_queue_batches {}\n", batches);
    Header(out, "pellora_queue_units", "gauge", "Queued mails waiting, in all batches.");
    out += fmt::format("pellora_queue_units {}\n", units);
    Header(out, "pellora_queue_oldest_unit_age_seconds", "gauge",
           "How long the longest waiting queued mail has waited; 0 when none waits.");
    const auto age = oldest ? std::chrono::duration_cast<std::chrono::seconds>(LocalNow() - *oldest).count() : 0;
    // A unit dated ahead of the local clock gives a negative age, which is reported as 0.
    out += fmt::format("pellora_queue_oldest_unit_age_seconds {}\n", age < 0 ? 0 : age);
    Header(out, "pellora_queue_failed_batches", "gauge",
           "Batches with a failed digest or a failed run, waiting for a retry or for an administrator.");
    out += fmt::format("pellora_queue_failed_batches {}\n", failedBatches);
    Header(out, "pellora_queue_retries_total", "counter", "Digests this daemon tried again after a failure.");
    out += fmt::format("pellora_queue_retries_total {}\n", Queue::RetriesByProcess());
}

}  // namespace

std::string EndpointLabel(const std::string& methodAndPath) {
    const std::size_t space = methodAndPath.find(' ');
    if (space == std::string::npos) return "other";
    const std::string method = methodAndPath.substr(0, space);
    const std::string path = methodAndPath.substr(space + 1);
    // Render writes labels without escaping them, so a path the routes do not know must not get
    // through. Other outcomes than NoEndpoint keep the path.
    return FindRoute(method, path).Result == RouteMatch::Outcome::NoEndpoint ? "other" : path;
}

void ApiMetrics::Count(const RequestLogEntry& entry) {
    // Measured before the lock is taken, so waiting for the mutex does not lengthen the duration.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - entry.Start).count();
    const std::lock_guard lock(mutex_);
    ++requests_[{EndpointLabel(entry.Endpoint), StatusClass(entry.Status)}];
    // Buckets are cumulative: a request of 0.3 s raises the six from 0.5 to 30, and one of 40 s
    // raises none and shows only in count_.
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
        if (seconds <= kDurationBuckets[i]) ++buckets_[i];
    ++count_;
    seconds_ += seconds;
}

std::string ApiMetrics::Render(const InstallFolder& home) const {
    std::string out;
    {
        const std::lock_guard lock(mutex_);
        Header(out, "pellora_requests_total", "counter", "Requests answered, by endpoint and status class.");
        for (const auto& [key, count] : requests_)
            out += fmt::format("pellora_requests_total{{endpoint=\"{}\",status=\"{}\"}} {}\n", key.first, key.second,
                               count);
        Header(out, "pellora_request_duration_seconds", "histogram", "Time from a request's arrival to its answer.");
        // Written without summing, since Count has already made each bucket include the smaller
        // ones.
        for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
            out += fmt::format("pellora_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kDurationBuckets[i],
                               buckets_[i]);
        // The +Inf bucket has to equal the count, because each request falls within it.
        out += fmt::format("pellora_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", count_);
        out += fmt::format("pellora_request_duration_seconds_sum {}\n", seconds_);
        out += fmt::format("pellora_request_duration_seconds_count {}\n", count_);
    }
    Header(out, "pellora_mail_bytes_total", "counter", "Bytes of messages handed to mail servers and pickup folders.");
    out += fmt::format("pellora_mail_bytes_total {}\n", Mail::BytesSubmittedByProcess());
    RenderQueue(out, home);
    return out;
}

}  // namespace pellora
