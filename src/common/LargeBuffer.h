// Buffers for results of many megabytes that are written once from start to
// end. They are advised for transparent huge pages, so filling them costs one
// page fault per 2 MiB instead of one per 4 KiB, which on virtual machines is
// a large share of the time spent building a big result.
#pragma once

#include <cstddef>
#include <memory>

namespace pellora {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

struct LargeBufferDelete {
    bool Aligned = false;
    void operator()(char* data) const;
};
using LargeBuffer = std::unique_ptr<char[], LargeBufferDelete>;

// An uninitialised buffer of `bytes`; from 2 MiB on it starts on a huge-page
// boundary and is advised for huge pages.
LargeBuffer AllocateLargeBuffer(std::size_t bytes);

// Advises the whole huge pages inside [data, data + bytes) for huge pages; a
// hint only, silently ignored where the kernel does not take it.
void AdviseHugePages(void* data, std::size_t bytes);

}  // namespace pellora
