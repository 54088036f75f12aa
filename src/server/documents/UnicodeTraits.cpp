// GLib's Unicode tables answer past ASCII; no other file of the writers asks GLib.
#include "server/documents/UnicodeTraits.h"

#include "common/GLibUnicode.h"
#include "common/Utf8Text.h"

namespace pellora {

int CharacterColumns(char32_t character) {
    // GLib gives every ASCII character, controls too, one column.
    if (character < 0x80) return 1;
    const GLibUnicode& glib = LoadGLibUnicode();
    const auto c = static_cast<gunichar>(character);
    if (glib.IsZeroWidth(c)) return 0;
    return glib.IsWide(c) ? 2 : 1;
}

bool IsRightToLeft(char32_t character) {
    // The explicit right-to-left marks and embeddings ask for reordering too.
    switch (character) {
        case 0x200F: case 0x202B: case 0x202E: case 0x2067:
            return true;
        default:
            break;
    }
    if (character < 0x80) return false;
    switch (LoadGLibUnicode().Script(static_cast<gunichar>(character))) {
        case G_UNICODE_SCRIPT_ARABIC:
        case G_UNICODE_SCRIPT_HEBREW:
        case G_UNICODE_SCRIPT_SYRIAC:
        case G_UNICODE_SCRIPT_THAANA:
        case G_UNICODE_SCRIPT_NKO:
        case G_UNICODE_SCRIPT_SAMARITAN:
        case G_UNICODE_SCRIPT_MANDAIC:
        case G_UNICODE_SCRIPT_ADLAM:
        case G_UNICODE_SCRIPT_HANIFI_ROHINGYA:
        case G_UNICODE_SCRIPT_YEZIDI:
        case G_UNICODE_SCRIPT_OLD_SOUTH_ARABIAN:
        case G_UNICODE_SCRIPT_OLD_NORTH_ARABIAN:
        case G_UNICODE_SCRIPT_IMPERIAL_ARAMAIC:
        case G_UNICODE_SCRIPT_PHOENICIAN:
        case G_UNICODE_SCRIPT_AVESTAN:
        case G_UNICODE_SCRIPT_MENDE_KIKAKUI:
            return true;
        default:
            return false;
    }
}

std::size_t TextColumns(std::string_view text) {
    std::size_t columns = 0;
    while (!text.empty()) {
        const std::optional<Utf8Character> character = ReadUtf8Character(text);
        if (!character) {  // not expected: callers pass checked text
            ++columns;
            text.remove_prefix(1);
            continue;
        }
        columns += static_cast<std::size_t>(CharacterColumns(character->CodePoint));
        text.remove_prefix(character->Length);
    }
    return columns;
}

}  // namespace pellora
