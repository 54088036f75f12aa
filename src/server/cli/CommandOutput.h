// How the commands print: result rows one per line or as JSON on standard
// output, a failure on standard error (or as JSON) with exit code 1. Text
// for a person has its control characters escaped (ForTerminal); JSON is exact.
#pragma once

#include "common/Error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pellora {

// JSON text; invalid UTF-8 from a database is replaced, not raised.
std::string DumpJson(const nlohmann::json& value);

int PrintRows(const std::vector<std::string>& rows, bool asJson);
int PrintFailure(const PelloraError& e, bool asJson);

}  // namespace pellora
