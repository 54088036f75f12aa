/*
 * Starts libcurl once per process; concurrent callers wait until the first has finished.
 */
#include "common/CurlHandles.h"

#include <mutex>

namespace pellora {

void EnsureCurlStarted() {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace pellora
