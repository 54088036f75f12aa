// The pattern helpers with a caller's pattern, text and replacement.
#include "FuzzInput.h"

#include "common/Error.h"
#include "common/Patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte holds the options, so an empty input has none, and size - 1 below would wrap
    // around.
    if (size < 1) return 0;
    // Bits 0 and 1 set the options and the upper four bits choose the group: 0x35 sets the first
    // option only and asks for group 3.
    const pellora::PatternOptions options{(data[0] & 1) != 0, (data[0] & 2) != 0};
    const auto parts = pellora::fuzz::SplitInput(data + 1, size - 1, 3);
    const std::string& pattern = parts[0];
    const std::string& text = parts[1];
    const std::string& replacement = parts[2];
    try {
        pellora::IsMatch(pattern, text, options);
        pellora::GetCapture(pattern, text, data[0] >> 4, options);
        // Comparing the length with what remains after the offset avoids a sum that could
        // overflow.
        if (const auto match = pellora::FindPattern(pattern, text, options))
            if (match->Offset > text.size() || match->Length > text.size() - match->Offset) std::abort();
        pellora::ReplacePattern(pattern, text, replacement, options);
    } catch (const pellora::PelloraError&) {
    }
    return 0;
}
