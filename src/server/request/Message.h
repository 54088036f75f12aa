// The request entry: one Message serves one request of the stored procedure,
// from the settings of the calling server to the mail sent or queued.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/RequestTrail.h"
#include "server/request/SendMailArguments.h"

namespace pellora {

class Message {
public:
    explicit Message(InstallFolder home);

    // Runs the request. Returns the result rows; a failure leaves as a
    // PelloraError whose source ends in ", t:" + the step under way (with
    // NoOutput, failures end quietly with an empty list instead).
    ResultList SendMailMSSQL(const SendMailArguments& arguments);

private:
    InstallFolder home_;
    RequestTrail trail_;
};

}  // namespace pellora
