#include "config/setup/ApiKeyGenerator.h"

#include "common/HexText.h"

#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace pellora::config {

namespace {

// Fills `bytes` whole; getrandom may return fewer bytes when a signal arrives.
template <std::size_t N>
void FillRandom(std::array<unsigned char, N>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "No random bytes for a new key");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string NewApiKey() {
    std::array<unsigned char, kApiKeyBytes> bytes{};
    FillRandom(bytes);
    std::string key = HexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The bytes are part of a secret: nothing of them stays on the stack.
    explicit_bzero(bytes.data(), bytes.size());
    return key;
}

}  // namespace pellora::config
