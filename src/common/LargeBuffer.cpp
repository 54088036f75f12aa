/*
 * Allocates character buffers, aligning the large ones for huge pages, with a deleter that
 * remembers which kind it must free.
 */
#include "common/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace pellora {

void LargeBufferDelete::operator()(char* data) const {
    // Aligned memory must go back through the aligned operator delete.
    if (Aligned)
        ::operator delete[](data, std::align_val_t{kHugePageBytes});
    else
        delete[] data;
}

LargeBuffer AllocateLargeBuffer(std::size_t bytes) {
    if (bytes < kHugePageBytes) return LargeBuffer(new char[bytes], LargeBufferDelete{false});
    auto* data = static_cast<char*>(::operator new[](bytes, std::align_val_t{kHugePageBytes}));
    AdviseHugePages(data, bytes);
    return LargeBuffer(data, LargeBufferDelete{true});
}

void AdviseHugePages(void* data, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to whole pages: 4 MiB starting at 3 MiB advises only 4
    // to 6 MiB.
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHugePageBytes - 1);
    if (last <= first) return;
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace pellora
