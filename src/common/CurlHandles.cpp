#include "common/CurlHandles.h"

namespace pellora {

const LibCurl& Curl() {
    // Never unloaded: handles kept in other statics (the daemon's SMTP
    // connections) are cleaned up at exit, after this function's statics.
    static const LibCurl* const library = new LibCurl;
    // curl_global_init once, before the first handle is made.
    [[maybe_unused]] static const CURLcode started = library->global_init(CURL_GLOBAL_DEFAULT);
    return *library;
}

}  // namespace pellora
