/*
 * Decides when a mail is to go out and queues it. QueueItem reads the queue argument as a time, a
 * defined queue or a plain batch name, loads the matching definition, fixes the run and hands one
 * unit per recipient to ScheduleTasks. ChooseDefaultQueue serves mails without a queue argument:
 * it tries the listed queues and picks the one that applies and runs soonest. Both read the clock
 * once and pass that moment on, so that all comparisons in a call use the same "now".
 */
#include "server/queue/QueueItem.h"

#include "common/Error.h"
#include "common/Patterns.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/queue/NextRun.h"
#include "server/queue/QueueErrors.h"
#include "server/settings/Definitions.h"

#include <vector>

namespace pellora {
namespace {

using namespace std::chrono;

constexpr const char* kQueueKind = "QUEUE";

std::optional<local_days> TryIsoDate(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    int used = 0;
    // Checks the shape before sscanf, which alone would accept signs and spaces. %n then proves
    // that all ten characters were used: "2024-05-1-" has its hyphens in place but stops after
    // nine.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        text.find_first_not_of("0123456789-") != std::string::npos ||
        std::sscanf(text.c_str(), "%4d-%2u-%2u%n", &y, &m, &d, &used) != 3 || used != 10)
        return std::nullopt;
    const year_month_day date{year{y}, month{m}, day{d}};
    // Refuses days the calendar does not have, such as "2024-02-30".
    if (!date.ok()) return std::nullopt;
    return local_days{date};
}

std::optional<local_days> TryAnyDate(const std::string& text) {
    if (std::optional<local_days> day = TryDateText(text)) return day;
    return TryIsoDate(text);
}

// The definition file is the queue's, modified by the caller's expressions.
std::string DefinitionReference(const QueueArguments& request, bool knownQueue, bool isTime) {
    // For the known queue "nightly" with the expression "title=X" this gives "nightly;title=X".
    // When the argument is a time, only the request's own definition counts, even if a queue has
    // that name.
    if (!knownQueue || isTime) return request.QueueDefinition;
    return request.QueueDefinition.empty() ? request.Queue : request.Queue + ";" + request.QueueDefinition;
}

BatchRun RunOf(const QueueArguments& request, const pugi::xml_document& definition,
               std::optional<LocalTime> time, bool knownQueue, LocalTime now) {
    // An explicit time goes before a queue of the same name. A time equal to now is refused too.
    if (time) {
        if (*time <= now)
            throw PelloraError(kErrorScheduleInPast, ServerSource("Message", "ScheduleTask"),
                               "Cannot schedule a task in the past");
        return BatchRun::At(*time);
    }
    // A name without a definition becomes a named batch, which has no run time of its own.
    if (!knownQueue) return BatchRun::Named(request.Queue);
    const LocalTime next = DetermineNextRun(definition, now);
    if (next == NoRunTime())
        throw PelloraError(kErrorQueueNotScheduled, ServerSource("Message", "QueueItem"),
                           "The queue cannot be scheduled. Has queue's end date passed?");
    return BatchRun::At(next);
}

std::string DefinitionText(const pugi::xml_document& definition, const char* attribute) {
    const std::string value = GetAttribute(definition, "//queue", attribute, "");
    return IsBlankText(value) ? std::string() : value;
}

// Whether one entry of a filter ("Field=pattern") matches the request.
bool FilterEntryMatches(const std::string& entry, const pugi::xml_node& details) {
    // Splits at the first "=", so a pattern may contain more of them: "Subject=a=b" tests the
    // attribute "subject" against "a=b". Without "=" the whole entry is the field and the pattern
    // is empty.
    const std::size_t equals = entry.find('=');
    const std::string field = LowerText(entry.substr(0, equals));
    const std::string pattern = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    const std::string value = details.attribute(field.c_str()).value();
    return IsMatch(pattern, IsBlankText(value) ? std::string() : value,
                   PatternOptions{.MultiLine = true, .IgnoreCase = true});
}

LocalTime DefaultRunOf(const pugi::xml_document& definition, const DetailsSource& details, LocalTime now) {
    const std::string rule = GetAttribute(definition, "//queue", "queuebydefault", "");
    if (rule == "all") return DetermineNextRun(definition, now);
    if (rule != "filter") return QueueNotApplied();
    // The details are fetched only for a "filter" rule; the other rules never call the source.
    const pugi::xml_node request = details();
    // One matching entry is enough; the rest are not tried.
    for (const std::string& entry : SplitText(GetAttribute(definition, "//queue", "queuebydefaultfilter", ""), "###"))
        if (FilterEntryMatches(entry, request)) return DetermineNextRun(definition, now);
    return QueueNotApplied();
}

}  // namespace

// Tries batch ID, date alone, time alone, then date and time. No value means that the text is not
// a time, and QueueItem then treats it as a name.
std::optional<LocalTime> ParseQueueTime(const std::string& text, LocalTime now) {
    const std::string trimmed = std::string(TrimSpaces(text));
    if (trimmed.empty()) return std::nullopt;
    // A batch ID names its run time: as a batch name it would pass for a
    // scheduled batch that nothing starts (or one long due).
    if (const std::optional<LocalTime> batchTime = ParseBatchId(trimmed)) return batchTime;
    if (const std::optional<local_days> day = TryAnyDate(trimmed)) return LocalTime{*day};
    // A time alone means today, even when it has passed: "09:00" given at 10:00 stays today's
    // 09:00, and RunOf refuses it. The colon is required so that a bare number is not taken for a
    // time.
    if (const std::optional<seconds> time = TryTimeText(trimmed); time && trimmed.find(':') != std::string::npos)
        return floor<days>(now) + *time;
    const std::size_t split = trimmed.find_first_of(" T");
    if (split == std::string::npos) return std::nullopt;
    const std::optional<local_days> day = TryAnyDate(trimmed.substr(0, split));
    const std::string rest = trimmed.substr(split + 1);
    const std::optional<seconds> time = TryTimeText(rest);
    if (!day || !time || rest.find(':') == std::string::npos) return std::nullopt;
    return *day + *time;
}

void QueueItem(const InstallFolder& home, QueueStore& store, const QueueArguments& request,
               const std::string& guid, const BatchStarter& startBatch, const LocalClock& clock) {
    const LocalTime now = clock();
    const bool knownQueue = DefinitionExists(home, request.Queue, kQueueKind);
    const std::optional<LocalTime> time = ParseQueueTime(request.Queue, now);
    const pugi::xml_document definition = GetDef(home, DefinitionReference(request, knownQueue, time.has_value()), kQueueKind);
    const BatchRun run = RunOf(request, definition, time, knownQueue, now);

    QueuedUnit unit;
    // Copies just the QueuedMail part of the request; what differs per queued unit is set below.
    static_cast<QueuedMail&>(unit) = request;
    unit.Guid = guid;
    unit.Title = DefinitionText(definition, "title");
    unit.Body = DefinitionText(definition, "body");
    unit.Run = run;
    std::vector<QueuedUnit> units;
    // A blank piece ("a;;b", a trailing ";") names no one: its digest could never be sent.
    for (const std::string& recipient : SplitText(request.Recipients, ";")) {
        if (IsBlankText(recipient)) continue;
        unit.Recipient = recipient;
        units.push_back(unit);
    }
    if (units.empty())
        throw PelloraError(kErrorNothingToQueue, ServerSource("Message", "QueueItem"),
                           "The request names no recipient to queue the mail for.");
    // All units are checked before the first is scheduled, so a check that raises leaves the queue
    // untouched.
    if (request.CheckUnit)
        for (const QueuedUnit& queued : units) request.CheckUnit(queued);
    ScheduleTasks(store, units, startBatch, clock);
}

std::optional<std::string> ChooseDefaultQueue(const InstallFolder& home, const std::string& queuesSetting,
                                              const DetailsSource& details, std::string& step,
                                              const LocalClock& clock) {
    const LocalTime now = clock();
    LocalTime best = NoRunTime();
    std::optional<std::string> chosen;
    if (IsBlankText(queuesSetting)) return chosen;
    for (const std::string& listed : SplitText(queuesSetting, ",")) {
        step = "Queue Loop";
        const std::string name = std::string(TrimSpaces(listed));
        const pugi::xml_document definition = GetDef(home, name, kQueueKind);
        const LocalTime next = DefaultRunOf(definition, details, now);
        // Strictly earlier, so the queue listed first wins a tie, and one whose next run is
        // NoRunTime() is never chosen.
        if (next < best) {
            best = next;
            chosen = name;
        }
    }
    return chosen;
}

}  // namespace pellora
