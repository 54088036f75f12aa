// Whole-file reads and crash-safe whole-file writes, shared by every part that
// keeps its state in files of the installation folder.
#pragma once

#include "common/Utf8Text.h"  // IsValidUtf8, for the callers that check what they read

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellora {

// The file's bytes. Failures here throw std::system_error naming the file.
std::string ReadWholeFile(const std::filesystem::path& path);

// The bytes of a file that holds a secret. As ssh does with its keys, the file
// is refused (std::runtime_error naming it, its mode and the chmod that fixes
// it) when users other than its owner may read or change it; the mode checked
// is that of the file read.
std::string ReadOwnerOnlyFile(const std::filesystem::path& path);

// Lines without their ends; `crlf` tells whether the first line end was CR LF.
// A lone CR inside a line is kept.
std::vector<std::string> SplitLines(std::string_view text, bool& crlf);

// Writes under a temporary name in the same folder, flushes it to disk and
// renames it over `path`: readers see the old file or the new one, never half.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);
// The same for content made piece by piece: `produce` hands each piece, in
// order, to the writer it is given.
using PieceWriter = std::function<void(std::string_view piece)>;
void WriteFileAtomically(const std::filesystem::path& path, const std::function<void(const PieceWriter&)>& produce,
                         mode_t mode);

// Creates `path` exclusively (never overwriting) with the given mode.
void CreateFileExclusively(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace pellora
