// The endpoint lookup alone: exact paths, one method each.
#include "server/http/ApiRoutes.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

TEST(ApiRoutesTest, PathsAndMethodsMatchExactly) {
    using Outcome = RouteMatch::Outcome;
    struct Case {
        const char* Method;
        const char* Path;
        Outcome Result;
        Endpoint Which;
    };
    // A known path called with another method still names its endpoint, so the WrongMethod rows
    // fill in the endpoint too. Methods are compared by letter case: "post" on /mail/send is a
    // wrong method. A changed letter case in the path, a closing slash, a query string still
    // attached or an empty path finds no endpoint.
    const Case cases[] = {
        {"POST", "/message/sendmailmssql", Outcome::Found, Endpoint::SendMailMSSQL},
        {"GET", "/message/sendmailmssql", Outcome::WrongMethod, Endpoint::SendMailMSSQL},
        {"post", "/mail/send", Outcome::WrongMethod, Endpoint::MailSend},
        {"GET", "/mail/path", Outcome::Found, Endpoint::MailPath},
        {"GET", "/mail/version", Outcome::Found, Endpoint::MailVersion},
        {"POST", "/queue/processqueue", Outcome::Found, Endpoint::ProcessQueue},
        {"POST", "/queue/clearqueue", Outcome::Found, Endpoint::ClearQueue},
        {"GET", "/health", Outcome::Found, Endpoint::Health},
        {"POST", "/metrics", Outcome::WrongMethod, Endpoint::Metrics},
        {"GET", "/Mail/Path", Outcome::NoEndpoint, {}},
        {"GET", "/mail/path/", Outcome::NoEndpoint, {}},
        {"GET", "/mail/path?x=1", Outcome::NoEndpoint, {}},
        {"POST", "", Outcome::NoEndpoint, {}},
    };
    for (const Case& c : cases) {
        const RouteMatch match = FindRoute(c.Method, c.Path);
        EXPECT_EQ(match.Result, c.Result) << c.Method << " " << c.Path;
        // The {} in the NoEndpoint rows is only the zero value of the enum, so comparing it would
        // tie the test to a field that has no meaning there.
        if (c.Result != Outcome::NoEndpoint) {
            EXPECT_EQ(match.Which, c.Which) << c.Path;
        }
    }
}

}  // namespace
}  // namespace pellora
