// Bytes written as hexadecimal digits, and a short stable hash of a text.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

enum class HexDigits { Lower, Upper };

// Two digits per byte, most significant first.
std::string HexOf(std::string_view bytes, HexDigits digits = HexDigits::Lower);
void AppendHex(std::string& out, std::string_view bytes, HexDigits digits = HexDigits::Lower);

// FNV-1a (64 bits) as 16 lower-case digits: a name that stands for any text
// in places that hold only a few characters (a Message-ID, a job name). Not
// for secrets: anyone can make two texts with one hash.
std::string NameHash(std::string_view text);

}  // namespace pellora
