/*
 * Finds a path in a fixed table and tells whether it exists and takes the given method; it keeps
 * no state.
 */
#include "server/http/ApiRoutes.h"

namespace pellora {

RouteMatch FindRoute(std::string_view method, std::string_view path) {
    struct Route {
        std::string_view Path;
        std::string_view Method;
        Endpoint Which;
    };
    static constexpr Route kRoutes[] = {
        {"/message/sendmailmssql", "POST", Endpoint::SendMailMSSQL},
        {"/mail/send", "POST", Endpoint::MailSend},
        {"/mail/path", "GET", Endpoint::MailPath},
        {"/mail/version", "GET", Endpoint::MailVersion},
        {"/queue/processqueue", "POST", Endpoint::ProcessQueue},
        {"/queue/clearqueue", "POST", Endpoint::ClearQueue},
        {"/health", "GET", Endpoint::Health},
        {"/metrics", "GET", Endpoint::Metrics},
    };
    for (const Route& route : kRoutes) {
        if (path != route.Path) continue;
        // A wrong method still returns the endpoint and the method it takes, so that the caller
        // can name it: GET on /mail/send reports POST. Paths are unique in the table, so the first
        // match settles it.
        const auto outcome = method == route.Method ? RouteMatch::Outcome::Found : RouteMatch::Outcome::WrongMethod;
        return RouteMatch{outcome, route.Which, route.Method};
    }
    return RouteMatch{};
}

}  // namespace pellora
