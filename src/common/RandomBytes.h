// Bytes from the kernel's random source, fit for keys.
#pragma once

#include <span>

namespace pellora {

// Fills `bytes` whole; raises std::system_error saying what they were for
// (`purpose`) when the kernel gives none.
void FillRandom(std::span<unsigned char> bytes, const char* purpose);

}  // namespace pellora
