// What the daemon takes from a request line and its Authorization header
// before any handler runs: the endpoint and the bearer token.
#include "FuzzInput.h"

#include "server/http/ApiKeys.h"
#include "server/http/ApiRoutes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellora::fuzz::SplitInput(data, size, 3);
    const pellora::RouteMatch match = pellora::FindRoute(parts[0], parts[1]);
    if (match.Result == pellora::RouteMatch::Outcome::Found && match.Method != parts[0]) std::abort();
    if (const auto token = pellora::BearerToken(parts[2]))
        if (token->empty() || token->size() >= parts[2].size()) std::abort();
    return 0;
}
