// How both database backends turn the diagnostic records of a failed call into
// the PelloraError that reaches MSSQL: the driver's native number and text,
// with time-outs always described as "timeout expired" so that callers can
// give their advice whichever driver timed out.
#pragma once

#include "server/query/SqlClient.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellora {

bool IsTimeout(const std::vector<SqlDiagnostic>& diagnostics);

// The description of the failure: the first record's text (time-outs led by
// "Query timeout expired").
std::string DescribeFailure(const std::vector<SqlDiagnostic>& diagnostics);

[[noreturn]] void RaiseClientFailure(const std::vector<SqlDiagnostic>& diagnostics, const char* operation);

// Every client reads SQL text up to its first NUL at best: a text holding one
// is refused (its diagnostic left in `errors`) rather than cut short unseen.
void RefuseNulInSql(std::string_view sql, std::vector<SqlDiagnostic>& errors);

}  // namespace pellora
