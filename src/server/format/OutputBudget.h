// What one request may render, so that a small result or a short body cannot
// grow into a huge message: bytes of rendered text (every grid, and the body
// and attachment text the grids are placed in) and inline image files. One
// budget is shared by every grid of a request; a limit of 0 means none.
#pragma once

#include "server/settings/INIFile.h"

#include <cstddef>
#include <cstdint>

namespace pellora {

inline constexpr std::uint64_t kDefaultMaxMessageBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kDefaultMaxInlineImages = 1000;

struct OutputLimits {
    std::uint64_t MaxMessageBytes = kDefaultMaxMessageBytes;
    std::uint64_t MaxInlineImages = kDefaultMaxInlineImages;
};

// MaxMessageBytes and MaxInlineImages of a SQL Server section (blank: the
// default); raises kErrorBadOutputLimit for a value that is not a whole number.
OutputLimits ReadOutputLimits(const INIFile& section);

class OutputBudget {
public:
    explicit OutputBudget(OutputLimits limits) : limits_(limits) {}

    // Counts `bytes` more of rendered text; raises kErrorMessageTooLarge
    // when they would pass the limit.
    void Charge(std::size_t bytes);
    // Raises kErrorMessageTooLarge when a composed text of `bytes` (a body
    // with its results in place) would pass the limit; counts nothing.
    void CheckSize(std::uint64_t bytes) const;
    // Counts one more inline image; raises kErrorTooManyInlineImages past the limit.
    void ChargeImage();

    // Raises kErrorMessageTooLarge: for a reader that stopped short of the limit.
    [[noreturn]] void RaiseTooLarge() const;

    // Bytes of text that may still be rendered, for reserving room.
    std::uint64_t RemainingBytes() const;

private:
    OutputLimits limits_;
    std::uint64_t bytes_ = 0;
    std::uint64_t images_ = 0;
};

}  // namespace pellora
