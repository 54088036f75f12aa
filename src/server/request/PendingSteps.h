// The steps of a request whose subsystem is not part of this build yet:
// queueing. The pipeline calls them where they belong; each fails with error
// 50601 naming what the request asked for, so nothing is silently left out.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/SendMailArguments.h"
#include "server/settings/INIFile.h"

#include <optional>
#include <string>
#include <vector>

namespace pellora {

// The queue-by-default choice for a request without a queue argument: a
// queue name, or none to send at once. `step` becomes "Queue Loop".
std::optional<std::string> ChooseDefaultQueue(const InstallFolder& home, const INIFile& settings,
                                              const SendMailArguments& request, std::string& step);

// Stores the request for later delivery ("Save Before Queue", "Queue").
void QueueRequest(const InstallFolder& home, const SendMailArguments& request, const std::string& queueName,
                  const std::vector<std::string>& inlineImages, const std::string& guid, std::string& step);

}  // namespace pellora
