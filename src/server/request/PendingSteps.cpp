/*
 * Answers queueing requests with an error instead of storing them. Both entry points set the
 * caller's step before they raise, so the step is already right when the exception arrives; a
 * blank Queues setting is the one case that returns normally.
 */
#include "server/request/PendingSteps.h"

#include "common/Error.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"

namespace pellora {
namespace {

// Marked as not returning, which lets ChooseDefaultQueue end without a value after calling it.
[[noreturn]] void NotBuilt(const std::string& capability) {
    throw PelloraError(kErrorCapabilityNotBuilt, ServerSource("Message", "SendMailMSSQL"),
                       capability + " is not available in this build of Pellora.");
}

}  // namespace

std::optional<std::string> ChooseDefaultQueue(const InstallFolder& /*home*/, const INIFile& settings,
                                              const SendMailArguments& /*request*/, std::string& step) {
    // No queue applies by default to a server that names none.
    if (IsBlankText(settings.GetSetting("Queues"))) return std::nullopt;
    step = "Queue Loop";
    NotBuilt("Queueing by default (the Queues setting)");
}

void QueueRequest(const InstallFolder& /*home*/, const SendMailArguments& /*request*/,
                  const std::string& /*queueName*/, const std::vector<std::string>& /*inlineImages*/,
                  const std::string& /*guid*/, std::string& step) {
    step = "Save Before Queue";
    NotBuilt("Queueing (the Queue argument)");
}

}  // namespace pellora
