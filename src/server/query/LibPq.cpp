/*
 * Holds the one LibPq, built when Pq() is first called.
 */
#include "server/query/LibPq.h"

namespace pellora {

const LibPq& Pq() {
    static const LibPq library;
    return library;
}

}  // namespace pellora
