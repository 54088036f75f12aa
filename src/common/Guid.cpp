#include "common/Guid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace pellora {

namespace {

// The kernel's random bytes alone: libuuid's generator also seeds a random()
// state of its own from the process and thread ids on every call, five more
// system calls a GUID.
void FillRandom(unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::system_error(errno, std::generic_category(), "no random bytes for a GUID");
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string GenerateGUID() {
    uuid_t value;
    FillRandom(value, sizeof value);
    value[6] = static_cast<unsigned char>((value[6] & 0x0F) | 0x40);  // version 4: random
    value[8] = static_cast<unsigned char>((value[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    char text[37];
    uuid_unparse_upper(value, text);
    std::string guid = "{";
    guid += text;
    guid += '}';
    return guid;
}

bool IsGuidText(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        // The opening brace shifts each dash by one: eight digits fill 1 to 8, so the first dash
        // is at 9.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const auto c = static_cast<unsigned char>(text[i]);
        // Lower-case digits pass too.
        if (dash ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

}  // namespace pellora
