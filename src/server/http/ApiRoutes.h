// The endpoints of the HTTP interface by path, and the one method each takes:
// a pure lookup, kept apart from the handlers so that it can be checked alone.
#pragma once

#include <string_view>

namespace pellora {

enum class Endpoint { SendMailMSSQL, MailSend, MailPath, MailVersion, ProcessQueue, ClearQueue, Health, Metrics };

struct RouteMatch {
    enum class Outcome { Found, NoEndpoint, WrongMethod } Result = Outcome::NoEndpoint;
    Endpoint Which = Endpoint::SendMailMSSQL;
    std::string_view Method;  // the method the endpoint takes, when there is one
};

// Paths are matched exactly, with their case, and methods too.
RouteMatch FindRoute(std::string_view method, std::string_view path);

}  // namespace pellora
