/*
 * Provides temporary folders that vanish with their object, and helpers that read a whole file or
 * wait for a line on a descriptor.
 */
#include "support/TempFolder.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora::test {

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellora-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
    // call. The folder is created with mode 0700.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempFolder::Write(std::string_view relative, std::string_view content) const {
    fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("could not write " + target.string());
    return target;
}

fs::path TempFolder::WritePrivate(std::string_view relative, std::string_view content) const {
    const fs::path target = Write(relative, content);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    return target;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The timeout applies to each wait, not to the whole call. The result may hold text beyond the
// first newline, or no newline at all after a timeout, error or end of file, so callers have to
// check.
std::string ReadLine(int fd, int timeoutMs) {
    std::string output;
    char buffer[4096];
    while (output.find('\n') == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    return output;
}

}  // namespace pellora::test
