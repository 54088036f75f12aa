#include "server/query/LibOdbc.h"

namespace pellora {

const LibOdbc& Odbc() {
    static const LibOdbc library;
    return library;
}

}  // namespace pellora
