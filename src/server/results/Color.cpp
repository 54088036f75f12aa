/*
 * Reads a colour by cutting the text at each backslash and handing the pieces that contain a
 * colour name to one checked number reader. Pieces without a name are ignored, and a colour given
 * twice keeps its last value.
 */
#include "server/results/Color.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/results/ResultErrors.h"

#include <charconv>
#include <string>

namespace pellora {
namespace {

// The piece without its colour name, read as a whole number from 0 to 255.
std::uint32_t Component(std::string_view piece, std::string_view name) {
    std::string digits;
    for (std::size_t i = 0; i < piece.size();) {
        // The name is dropped wherever it stands and in any case, so "Red255" and "255red" both
        // leave 255.
        if (piece.size() - i >= name.size() && EqualsIgnoreCase(piece.substr(i, name.size()), name)) {
            i += name.size();
            continue;
        }
        digits += piece[i++];
    }
    const std::string_view number = TrimSpaces(digits);
    int value = -1;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end test refuses trailing text such as "12a", which from_chars would accept as 12.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || value < 0 || value > 255)
        throw PelloraError(kErrorBadColor, ServerSource("Utilities", "ParseColor"),
                           "The colour component " + std::string(piece) + " is not a whole number from 0 to 255.");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t ParseColor(std::string_view color) {
    std::uint32_t red = 0, green = 0, blue = 0;
    std::size_t start = 0;
    while (start <= color.size()) {
        // Without a further backslash the piece runs to the end, and start then passes the size,
        // which ends the loop.
        const std::size_t end = std::min(color.find('\\', start), color.size());
        const std::string_view piece = color.substr(start, end - start);
        if (ContainsIgnoreCase(piece, "red"))
            red = Component(piece, "red");
        else if (ContainsIgnoreCase(piece, "green"))
            green = Component(piece, "green");
        else if (ContainsIgnoreCase(piece, "blue"))
            blue = Component(piece, "blue");
        start = end + 1;
    }
    // \red255\green128\blue0 gives 255 + 256 * 128 + 0 = 33023.
    return red + 256 * green + 65536 * blue;
}

}  // namespace pellora
