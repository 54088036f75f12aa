#include "config/setup/ApiKeyGenerator.h"

#include "common/HexText.h"
#include "common/RandomBytes.h"

#include <string.h>  // explicit_bzero

#include <array>

namespace pellora::config {

std::string NewApiKey() {
    std::array<unsigned char, kApiKeyBytes> bytes{};
    FillRandom(bytes, "a new key");
    std::string key = HexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The bytes are part of a secret: nothing of them stays on the stack.
    explicit_bzero(bytes.data(), bytes.size());
    return key;
}

}  // namespace pellora::config
