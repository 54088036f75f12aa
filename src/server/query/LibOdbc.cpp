#include "server/query/LibOdbc.h"

namespace pellora {

const LibOdbc& Odbc() {
    // Never unloaded: the driver manager and the drivers it loads keep their
    // caches for the life of the process, and a library unmapped at exit
    // would leave them unnamed to a leak checker.
    static const LibOdbc* const library = new LibOdbc;
    return *library;
}

}  // namespace pellora
