/*
 * Reads files whole, splits text into lines, and replaces or creates files, working on raw POSIX
 * descriptors so that file modes and errno are at hand. Both readers end in ReadAll, and both ways
 * of writing hand their bytes to WriteAll. A failed system call becomes a std::system_error
 * through SystemFailure, which reads errno and so must come straight after the failed call. The
 * writers remove the file they have made when a later step fails, then pass the exception on.
 */
#include "common/TextFile.h"

#include "common/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Keeps errno, so callers can report the system's own number.
std::system_error SystemFailure(const std::string& what, const fs::path& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// write() may take fewer bytes than it is offered, so the loop drops what was taken and offers the
// rest: of 10 bytes with 4 written, the next call gets the last 6. Empty content makes no call.
void WriteAll(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            // A signal that arrives before any byte is written is no failure; the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            throw SystemFailure("Could not write", path);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Reads until read() returns 0 instead of relying on a size asked beforehand, so a file that grows
// meanwhile is still read to the end found.
std::string ReadAll(int fd, const fs::path& path) {
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemFailure("Could not read", path);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask drops the file type and keeps the permission and special bits: 0100640 gives
    // "0640".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string ReadWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) throw SystemFailure("Could not open", path);
    return ReadAll(fd.Get(), path);
}

std::string ReadOwnerOnlyFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) throw SystemFailure("Could not open", path);
    struct stat status {};
    // Asks the open descriptor, not the path, so a file renamed into place meanwhile cannot be
    // read on the strength of another file's mode.
    if (::fstat(fd.Get(), &status) != 0) throw SystemFailure("Could not read the mode of", path);
    // One group or other bit is enough: 0640 is refused, 0600 and 0400 pass.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw std::runtime_error("The file " + path.string() + " holds a secret, yet users other than its owner may " +
                                 "read or change it (mode " + ModeText(status.st_mode) +
                                 "). Make it readable by its owner only: chmod 600 " + path.string());
    return ReadAll(fd.Get(), path);
}

// "a\r\nb\n" gives "a" and "b" with crlf true. A final line end adds no empty line, and empty text
// gives no lines.
std::vector<std::string> SplitLines(std::string_view text, bool& crlf) {
    std::vector<std::string> lines;
    crlf = false;
    bool seenEnd = false;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // A CR at the very end of the text, with no LF after it, stays in the line.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            if (!seenEnd) crlf = true;
        }
        if (lf != std::string_view::npos) seenEnd = true;
        lines.emplace_back(line);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return lines;
}

void WriteFileAtomically(const fs::path& path, std::string_view content, mode_t mode) {
    WriteFileAtomically(path, [content](const PieceWriter& write) { write(content); }, mode);
}

void WriteFileAtomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce, mode_t mode) {
    // The same folder means the same file system, which rename() needs to replace a file in one
    // step. mkstemp() writes the final name over the X's in this string.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (!fd.Valid()) throw SystemFailure("Could not create a temporary file for", path);
    try {
        // mkstemp() creates the file for its owner only; fchmod() sets the wanted mode without the
        // umask cutting it.
        if (::fchmod(fd.Get(), mode) != 0) throw SystemFailure("Could not set the mode of", temporary);
        produce([&](std::string_view piece) { WriteAll(fd.Get(), piece, temporary); });
        // Must precede the rename, or a crash could leave `path` naming a file whose bytes never
        // reached the disk.
        if (::fsync(fd.Get()) != 0) throw SystemFailure("Could not flush", temporary);
        // close() can report a late write error, so it is called by hand and checked while the old
        // file is still in place.
        if (::close(fd.Release()) != 0) throw SystemFailure("Could not close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw SystemFailure("Could not replace", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void CreateFileExclusively(const fs::path& path, std::string_view content, mode_t mode) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Thrown outside the try block: when O_EXCL finds an existing file, the unlink below must not
    // delete it.
    if (!fd.Valid()) throw SystemFailure("Could not create", path);
    try {
        // open() cuts the mode by the umask, so 0644 under umask 077 would end as 0600 without
        // this call.
        if (::fchmod(fd.Get(), mode) != 0) throw SystemFailure("Could not set the mode of", path);
        WriteAll(fd.Get(), content, path);
        if (::close(fd.Release()) != 0) throw SystemFailure("Could not close", path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

}  // namespace pellora
