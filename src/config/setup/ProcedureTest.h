// A test mail through sp_sendPLR, as a SQL script would send it: the
// configuration program connects as the SQL Server section says and calls
// the procedure (the extension's function on PostgreSQL) with every value
// passed as a parameter.
#pragma once

#include "config/setup/ProcedureSetup.h"

#include <string>

namespace pellora::config {

struct SendProcedureCall {
    std::string Recipients;
    std::string Subject;
    std::string Message;
    std::string Queue;  // empty: not queued, and not passed on SQL Server
};

struct SendProcedureResult {
    enum class Outcome { Sent, ConnectionFailed, ProcedureFailed };
    Outcome Result = Outcome::ProcedureFailed;
    std::string Description;  // of the failure: the client's or the procedure's own
};

// Connects to `target` in `database` (empty: the login's default) and
// calls sp_sendPLR; never raises.
SendProcedureResult CallSendProcedure(const SetupTarget& target, const std::string& database,
                                      const SendProcedureCall& call);

}  // namespace pellora::config
