/*
 * Prints command results and failures either as one line of JSON or as escaped text, and returns
 * the exit code for the command to pass on.
 */
#include "server/cli/CommandOutput.h"

#include "common/TerminalText.h"

#include <iostream>

namespace pellora {

using nlohmann::json;

// An indent of -1 keeps the JSON on one line; by default dump would throw on invalid UTF-8.
std::string DumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

int PrintRows(const std::vector<std::string>& rows, bool asJson) {
    if (asJson) {
        std::cout << DumpJson(json{{"rows", rows}}) << "\n";
    } else {
        for (const std::string& row : rows) std::cout << ForTerminal(row) << "\n";
    }
    return 0;
}

int PrintFailure(const PelloraError& e, bool asJson) {
    if (asJson)
        std::cout << DumpJson(json{
                         {"error", {{"number", e.Number()}, {"source", e.Source()}, {"description", e.Description()}}}})
                  << "\n";
    else
        std::cerr << "Error " << e.Number() << ": " << ForTerminal(e.Description(), LineBreaks::Kept)
                  << "\nSource: " << ForTerminal(e.Source()) << "\n";
    return 1;
}

}  // namespace pellora
