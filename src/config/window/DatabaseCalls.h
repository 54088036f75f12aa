// What the pages do with a database: the setup dialog behind Add and
// Configure, and the test mails through sp_sendPLR. The main window hands
// these to the pages.
#pragma once

#include "config/window/QueuesPage.h"
#include "config/window/SqlServersPage.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

namespace pellora::config {

class Ini;
class Prompter;
class Section;

// Shows the setup dialog modally over `parent` as `request` asks; the
// outcome only when it set the procedure up. `help` shows a help topic.
std::optional<SetupOutcome> OpenSetupDialog(QWidget& parent, Prompter& prompter, const Ini& model,
                                            const SetupRequest& request, const std::function<void(const QString&)>& help);

// The SQL page's test: connects as `call` says, reaching the database the
// way `section` (the section shown, saved) names. The section is read here;
// the work returned holds copies.
ProcedureTestWork SendProcedureTest(const Section& section, const ProcedureTestCall& call);

// The queue page's test: `call` through sp_sendPLR of `sqlServer`;
// nullopt when it went through, else the failure's description.
SendPlrWork QueueProcedureTest(const Section& sqlServer, const SendPlrCall& call);

}  // namespace pellora::config
