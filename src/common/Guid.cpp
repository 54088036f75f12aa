/*
 * Makes random GUID texts in braces and checks whether a text has that form.
 */
#include "common/Guid.h"

#include <cctype>
#include <uuid/uuid.h>

namespace pellora {

std::string GenerateGUID() {
    uuid_t value;
    uuid_generate_random(value);
    // 36 characters and the closing NUL.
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
