#include "common/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pellora {

void FillRandom(std::span<unsigned char> bytes, const char* purpose) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes when a signal arrives.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), std::string("No random bytes for ") + purpose);
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace pellora
