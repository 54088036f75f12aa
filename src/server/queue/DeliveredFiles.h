// Removing the files of delivered units away from the delivery, so that the
// caller's result does not wait for the disk (freeing a folder's blocks is
// the slowest part of a large batch). The units have left the queue file
// before their files are handed over: a process that ends first leaves
// folders no queued unit names, which the daemon's start-up sweep removes,
// and nothing is ever delivered twice.
#pragma once

#include "common/InstallFolder.h"

#include <cstddef>
#include <string>
#include <vector>

namespace pellora {

// The most unit folders the process's remover holds waiting; a removal that
// would go past it is done by its caller at once.
constexpr std::size_t kMaxWaitingUnitFolders = 100000;

// Hands the request folders and images to the process's remover (one thread,
// in order; what cannot be removed is left for the sweep, as RemoveFiles does).
void RemoveFilesLater(const InstallFolder& home, std::vector<std::string> guids, std::vector<std::string> images,
                      std::size_t waitingLimit = kMaxWaitingUnitFolders);

// Returns once everything handed over so far is removed. The process's end
// waits for it as well.
void WaitForFileRemovals();

}  // namespace pellora
