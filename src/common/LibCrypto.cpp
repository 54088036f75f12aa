#include "common/LibCrypto.h"

namespace pellora {

const LibCrypto& Crypto() {
    // Never unloaded: libcrypto cleans up at exit by itself.
    static const LibCrypto* const library = new LibCrypto;
    return *library;
}

}  // namespace pellora
