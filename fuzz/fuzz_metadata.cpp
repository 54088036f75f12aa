// The meta data blocks of a query batch, and the marker helpers beneath them.
#include "FuzzInput.h"

#include "common/Error.h"
#include "server/results/MetaData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellora::fuzz::SplitInput(data, size, 3);
    try {
        pellora::ParseQueryMetaData(parts[2]);
    } catch (const pellora::PelloraError&) {
    }
    pellora::SplitBetween(parts[0], parts[2], parts[1]);
    pellora::ExtractBetween(parts[0], parts[2], parts[1]);
    return 0;
}
