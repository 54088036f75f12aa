/*
 * Reads the installation's key from its file, checking type, size and form in turn before
 * returning it, or creates that file with a new GUID.
 */
#include "common/ScramblerKey.h"

#include "common/Guid.h"
#include "common/TextFile.h"
#include "common/TextTools.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {
// A key file is one GUID and perhaps a line end; anything longer is not one.
constexpr std::uintmax_t kKeyFileLimit = 64;
}  // namespace

std::string LoadScramblerKey(const InstallFolder& home) {
    const fs::path path = home.Locate(kKeyFileName);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("The key file " + path.string() + " does not exist. Run pellora init to create it.");
    // A GUID in braces has 38 characters, so the limit leaves room for line ends. The error code
    // is tested after the call that sets it.
    if (fs::file_size(path, ec) > kKeyFileLimit || ec)
        throw std::runtime_error("The key file " + path.string() + " does not hold a key (a GUID in braces).");
    std::string key(TrimEnd(ReadOwnerOnlyFile(path), "\r\n "));
    if (!IsGuidText(key))
        throw std::runtime_error("The key file " + path.string() + " does not hold a key (a GUID in braces).");
    return key;
}

std::string CreateScramblerKey(const InstallFolder& home) {
    std::string key = GenerateGUID();
    // The added line end is trimmed again by LoadScramblerKey.
    CreateFileExclusively(home.Locate(kKeyFileName), key + "\n", 0600);
    return key;
}

}  // namespace pellora
