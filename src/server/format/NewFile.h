// Files a request creates below Temp: made exclusively, owner-only, and
// removed again unless completely written; and the texts their failures carry.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pellora {

inline constexpr const char* kCreateFailure = "Could not create create file or folder ";
inline constexpr const char* kUnicodeNote = ". Note, generation of PDF from Unicode data is not currently supported.";

std::system_error LastSystemError();

// The sentence, the path and the cause, as file failures are described.
std::string FileFailure(const char* sentence, const std::filesystem::path& path, const std::string& cause);

// Raises `failure` (an EncodingError, std::system_error or PelloraError met
// while creating `path`) as the failure to create that file, from `source`.
[[noreturn]] void RaiseCreateFailure(const std::exception_ptr& failure, const std::string& source,
                                     const std::filesystem::path& path);

class NewFile {
public:
    // Creates the file, which must not exist; throws std::system_error.
    explicit NewFile(std::filesystem::path path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void Write(std::string_view bytes);
    // Closes the file and keeps it.
    void Commit();
    const std::filesystem::path& Path() const { return path_; }
    int Descriptor() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace pellora
