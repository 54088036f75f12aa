/*
 * Creates a file that exists only if it was written to the end, and turns the failures met on the
 * way into errors that carry the path. The order is construct, Write as often as needed, then
 * Commit; a NewFile destroyed before a successful Commit removes its file.
 */
#include "server/format/NewFile.h"

#include "common/Error.h"
#include "server/format/Encoding.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellora {
namespace {

constexpr mode_t kOwnerOnlyFile = 0600;

}  // namespace

std::system_error LastSystemError() { return std::system_error(errno, std::generic_category()); }

std::string FileFailure(const char* sentence, const std::filesystem::path& path, const std::string& cause) {
    return WrapDescription(sentence + std::string("\r\nPath: ") + path.string(), cause);
}

// Rethrows the stored exception to sort it by type; a type not listed passes through unchanged.
void RaiseCreateFailure(const std::exception_ptr& failure, const std::string& source,
                        const std::filesystem::path& path) {
    try {
        std::rethrow_exception(failure);
    } catch (const EncodingError& e) {
        std::string description = FileFailure(kCreateFailure, path, e.what());
        if (e.Unrepresentable()) description += kUnicodeNote;
        throw PelloraError(EILSEQ, source, description);
    } catch (const std::system_error& e) {
        throw PelloraError(e.code().value(), source, FileFailure(kCreateFailure, path, e.code().message()));
    } catch (const PelloraError& e) {
        throw PelloraError(e.Number(), source, FileFailure(kCreateFailure, path, e.Description()));
    }
}

NewFile::NewFile(std::filesystem::path path) : path_(std::move(path)) {
    // O_EXCL makes an existing name fail with EEXIST. The destructor does not run after a throwing
    // constructor, so that existing file is not unlinked.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFile);
    if (fd_ < 0) throw LastSystemError();
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

void NewFile::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
        // other 6.
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw LastSystemError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void NewFile::Commit() {
    const int fd = fd_;
    // Cleared before close, so the destructor cannot close the same number twice if close fails;
    // committed_ then stays false and the file is removed.
    fd_ = -1;
    if (::close(fd) != 0) throw LastSystemError();
    committed_ = true;
}

}  // namespace pellora
